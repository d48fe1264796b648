import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The ways the classes find their library, each in a JVM of its own. */
class LibraryLoadingTest {
    private static final Path BUILT = Path.of(System.getProperty("vantrel.library"));

    @TempDir
    Path tmp;

    private Process launch(List<String> options, String... args) throws Exception {
        return launch(options, Map.of(), args);
    }

    private Process launch(List<String> options, Map<String, String> env, String... args) throws Exception {
        List<String> all = new ArrayList<>(options);
        all.add("-Djava.io.tmpdir=" + tmp);
        return ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture("eval"), all, env, ChildJvm.CLASSPATH,
                "LibraryLoadingScenarios", args);
    }

    private static List<String> mapped(ChildJvm.Result result) {
        return result.output().lines().filter(l -> l.startsWith("mapped: ")).map(l -> l.substring(8))
                .collect(Collectors.toList());
    }

    private static ChildJvm.Result started(Process process) throws Exception {
        ChildJvm.Result result = ChildJvm.run(process).assertClean().assertOutput("start: true")
                .assertOutput("hello start: true");
        assertEquals(0, result.exitCode(), result.output());
        assertEquals(1, mapped(result).size(), result.output());
        return result;
    }

    @Test
    void fromJavaLibraryPath() throws Exception {
        ChildJvm.Result result = started(launch(List.of("-Djava.library.path=" + BUILT.getParent())));
        assertEquals(List.of(BUILT.toRealPath().toString()), mapped(result));
    }

    @Test
    void fromTheJarEachJvmLoadsACopyOfItsOwnThatLeavesNoFileBehind() throws Exception {
        Path empty = Files.createDirectory(tmp.resolve("empty"));
        Process first = launch(List.of("-Djava.library.path=" + empty));
        Process second = launch(List.of("-Djava.library.path=" + empty));
        String one = mapped(started(first)).get(0);
        String two = mapped(started(second)).get(0);
        for (String copy : List.of(one, two)) {
            assertTrue(copy.startsWith(tmp.toRealPath() + "/sample.vantrel-") && copy.endsWith(" (deleted)"), copy);
        }
        assertNotEquals(one, two);
        try (Stream<Path> left = Files.list(tmp)) {
            assertEquals(List.of(empty), left.collect(Collectors.toList()));
        }
    }

    @Test
    void thePropertyNamesTheFileAheadOfJavaLibraryPath() throws Exception {
        Path copy = Files.copy(BUILT, Files.createDirectory(tmp.resolve("elsewhere")).resolve(BUILT.getFileName()));
        ChildJvm.Result result = started(launch(List.of("-Djava.library.path=" + BUILT.getParent(),
                "-Dsample.vantrel.library=" + copy)));
        assertEquals(List.of(copy.toRealPath().toString()), mapped(result));

        Path missing = tmp.resolve("missing.so");
        ChildJvm.run(launch(List.of("-Dsample.vantrel.library=" + missing))).assertClean().assertOutput(
                "UnsatisfiedLinkError: the sample.vantrel library that sample.vantrel.library names can't be loaded: "
                        + "Can't load library: " + missing);
    }

    @Test
    void anUnknownPlatformNamesItselfAndTheThreeWays() throws Exception {
        Path empty = Files.createDirectory(tmp.resolve("empty"));
        ChildJvm.Result result = ChildJvm.run(launch(List.of("-Djava.library.path=" + empty, "-Dos.arch=sparcv9")))
                .assertClean();
        String error = result.output().lines().filter(l -> l.startsWith("UnsatisfiedLinkError: ")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output()));
        for (String part : List.of("(linux-sparcv9)", "none on java.library.path (" + empty + ")",
                "none in the jar (natives/linux-sparcv9/libsample.vantrel.so)", "on java.library.path",
                "built with the library for linux-sparcv9", "-Dsample.vantrel.library=<file>")) {
            assertTrue(error.contains(part), "\"" + part + "\" not in: " + error);
        }
    }

    // Where another component mapped the interpreter library first (here
    // LD_PRELOAD), the libraries that the JVM loaded after it are not
    // Ruby's: Ruby starts, and a library that Java loaded keeps libc's own
    // calls. Before, the shield took them, this library's own among them.
    @Test
    void anInterpreterMappedBeforeLeavesTheJvmsLibrariesAsTheyAre() throws Exception {
        String series = System.getProperty("vantrel.rubySeries");
        String ruby = System.getProperty("sample.vantrel.ruby", "libruby-" + series + ".so." + series);
        started(launch(List.of("-Djava.library.path=" + BUILT.getParent(),
                "-D" + ChildJvm.SIGNAL_CALLER + "=" + System.getProperty(ChildJvm.SIGNAL_CALLER)), Map.of("LD_PRELOAD", ruby),
                "preloaded")).assertOutput("java's library calls libc's sigaction: 1");
    }

    @Test
    // A second class loader gets a second copy of the library from the jar;
    // that copy finds the process's interpreter already initialised, and
    // leaves it alone.
    void aSecondCopyOfTheLibraryNeverInitialisesRubyAgain() throws Exception {
        Path empty = Files.createDirectory(tmp.resolve("empty"));
        ChildJvm.Result result = started(launch(List.of("-Djava.library.path=" + empty), "two-loaders"));
        assertTrue(result.output().contains(ShieldTest.REFUSED_COPY), result.output());
        result
                .assertOutput("second loader start: false")
                .assertOutput("mapped files: 2")
                .assertOutput("first still answers: yes");
    }
}
