import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A gem with a C extension (fixtures/native-gem), built and installed into
 * a GEM_HOME of its own by the gem command of the series that the library
 * runs (that Ruby's RbConfig.ruby), then used as GemsTest uses Debian's:
 * through RubyGems, and through Bundler with a Gemfile. Debian builds its
 * gem packages for one series; this one is built for whichever runs.
 */
class NativeGemTest {
    @TempDir
    static Path gems;
    private static String series;

    @BeforeAll
    static void buildAndInstall() throws Exception {
        ChildJvm.Result ruby = ChildJvm.run(ChildJvm.fixture("eval"), "series").assertClean().assertOutput("start: true");
        String version = ruby.line("ruby");
        series = version.substring(0, version.lastIndexOf('.'));
        Path fixture = ChildJvm.fixture("native-gem"), source = gems.resolve("source");
        try (Stream<Path> files = Files.walk(fixture)) {
            for (Path file : (Iterable<Path>) files::iterator) Files.copy(file, source.resolve(fixture.relativize(file).toString()));
        }
        gem(ruby.line("interpreter"), source, "build", "vantrel_ext.gemspec");
        gem(ruby.line("interpreter"), source, "install", "--local", "--no-document", "--install-dir",
                gems.resolve("home").toString(), "vantrel_ext-1.0.0.gem");
    }

    private static void gem(String ruby, Path dir, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(ruby, "-S", "gem"));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).directory(dir.toFile()).redirectErrorStream(true);
        builder.environment().remove("RUBYLIB");
        Process process = builder.start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, process.waitFor(), String.join(" ", command) + "\n" + output);
    }

    @ParameterizedTest
    @CsvSource({"rubygems, not loaded", "bundler, loaded"})
    void aGemBuiltForTheRunningSeriesLoadsFromItsGemHome(String way, String bundler, @TempDir Path work)
            throws Exception {
        GemsTest.usesGems(work, "native-gem", Map.of("GEM_HOME", gems.resolve("home").toString()), way, bundler,
                List.of("vantrel_ext"), "vantrel_ext.so")
                .assertOutput("vantrel_ext: built for " + series + " in " + series + ", sum true");
    }
}
