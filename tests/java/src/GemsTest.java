import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Ruby code that uses Debian's installed gems with native extensions
 * (msgpack, sqlite3): not found while RubyGems is off, as the interpreter
 * starts; found once the code asks for RubyGems, or for Bundler with a
 * Gemfile in the working folder, which Bundler locks there.
 */
class GemsTest {
    @ParameterizedTest
    @CsvSource({"rubygems, not loaded", "bundler, loaded"})
    void installedGemsLoadWhenRubyCodeAsksForThem(String way, String bundler, @TempDir Path work) throws Exception {
        usesGems(work, "gems", Map.of(), way, bundler, List.of("msgpack", "sqlite3"), "msgpack.so sqlite3_native.so")
                .assertOutput("msgpack: true")
                .assertOutput("sqlite3: 42");
    }

    /**
     * The gems scenario in work, with the eval service and the Gemfile of
     * the fixture gemfile: what Ruby code that uses gems sees, whatever the
     * gems; the first of them is asked for before RubyGems too.
     */
    static ChildJvm.Result usesGems(Path work, String gemfile, Map<String, String> env, String way, String bundler,
            List<String> gems, String natives) throws Exception {
        Files.copy(ChildJvm.fixture("eval").resolve("HelloService.rb"), work.resolve("HelloService.rb"));
        Files.copy(ChildJvm.fixture(gemfile).resolve("Gemfile"), work.resolve("Gemfile"));
        List<String> args = new ArrayList<>(List.of("gems", way));
        args.addAll(gems);
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(work, List.of(), env, args.toArray(String[]::new)))
                .assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: true, hello start: true")
                .assertOutput("rubygems at start: nil")
                .assertOutput("without rubygems: cannot load such file -- " + gems.get(0))
                .assertOutput("native: " + natives)
                .assertOutput("activated: " + String.join(" ", gems))
                .assertOutput("bundler: " + bundler)
                .assertOutput("stop: true");
        assertEquals(way.equals("bundler"), Files.exists(work.resolve("Gemfile.lock")), result.output());
        // Ruby's own warnings ("file:line: warning: ..."), such as a newer
        // series' on gems that left its default set.
        assertFalse(result.output().contains(": warning: "), result.output());
        return result;
    }
}
