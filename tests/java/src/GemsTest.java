import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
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
        Files.copy(ChildJvm.fixture("eval").resolve("HelloService.rb"), work.resolve("HelloService.rb"));
        Files.copy(ChildJvm.fixture("gems").resolve("Gemfile"), work.resolve("Gemfile"));
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(work, List.of(), Map.of(), "gems", way)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: true, hello start: true")
                .assertOutput("rubygems at start: nil")
                .assertOutput("without rubygems: cannot load such file -- msgpack")
                .assertOutput("msgpack: true")
                .assertOutput("sqlite3: 42")
                .assertOutput("native: msgpack.so sqlite3_native.so")
                .assertOutput("activated: msgpack sqlite3")
                .assertOutput("bundler: " + bundler)
                .assertOutput("stop: true");
        assertEquals(way.equals("bundler"), Files.exists(work.resolve("Gemfile.lock")), result.output());
    }
}
