import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Which interpreter library start opens, and which it refuses, each in a JVM of its own. */
class RubySeriesTest {
    private static final List<String> READ = List.of("3.4", "3.3", "3.2", "3.1");
    private static final Path FAKES = Path.of(System.getProperty("vantrel.fakeRubies"));

    private static ChildJvm.Result series(String ruby) throws Exception {
        return ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"), List.of("-D" + ChildJvm.RUBY + "=" + ruby),
                Map.of(), "series")).assertClean();
    }

    // Without the property (or with it empty) the newest series installed;
    // named by its path or by its file name, the same library.
    @Test
    void theNewestInstalledSeriesByDefaultAndTheNamedOneOtherwise() throws Exception {
        ChildJvm.Result chosen = series("").assertOutput("start: true").assertOutput("hello start: true")
                .assertOutput("stop: true");
        String version = chosen.line("ruby");
        Path library = Path.of(chosen.line("library"));
        String seriesName = version.substring(0, version.lastIndexOf('.'));
        assertTrue(READ.contains(seriesName), version);
        // What runs, as the library tells Java: the file mapped, by its real path.
        String[] running = chosen.line("running").split(" \\| ");
        assertEquals(List.of(version, seriesName), List.of(running[0], running[1]), chosen.output());
        assertEquals(library.toRealPath(), Path.of(running[2]).toRealPath(), chosen.output());
        chosen.assertOutput("running after stop: null");
        for (String newer : READ.subList(0, READ.indexOf(seriesName))) {
            assertFalse(Files.exists(library.resolveSibling("libruby-" + newer + ".so." + newer)),
                    "Ruby " + newer + " is installed beside " + library);
        }
        for (String named : List.of(library.toString(), "libruby-" + seriesName + ".so." + seriesName)) {
            ChildJvm.Result result = series(named).assertOutput("start: true").assertOutput("stop: true");
            assertEquals(version, result.line("ruby"), named);
            assertEquals(library.toString(), result.line("library"), named);
        }
    }

    // Refused before anything of it runs: start is false, one line on
    // standard error says why, and the bridge is as if never started.
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "libm.so.6                    | libm.so.6 is not a Ruby interpreter library (it exports no ruby_version)",
        "/nonexistent/libruby.so.3.4  | cannot open /nonexistent/libruby.so.3.4: ",
        "FAKES/libfake_ruby_2_7.so    | libfake_ruby_2_7.so is Ruby 2.7.8, a series this library does not read (it reads Ruby 3.4, 3.3, 3.2 and 3.1)",
        "FAKES/libfake_ruby_4_0.so    | libfake_ruby_4_0.so is Ruby 4.0.0, a series this library does not read",
    })
    void aLibraryOfNoSeriesItReadsIsRefusedWithWhy(String named, String why) throws Exception {
        String ruby = named.replace("FAKES", FAKES.toString());
        ChildJvm.Result result = series(ruby).assertOutput("start: false")
                .assertOutput("hello start: java.lang.IllegalStateException: the Ruby interpreter is not started: "
                        + "call JNIRubyService.start() first")
                .assertOutput("stop: false");
        String refusal = result.line("sample.vantrel");
        assertTrue(refusal.startsWith("Ruby not started: "), refusal);
        assertTrue(refusal.contains(why), refusal);
        assertFalse(result.output().contains("library: "), result.output());
        result.assertOutput("running: null");
    }
}
