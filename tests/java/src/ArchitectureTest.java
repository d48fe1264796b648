import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * What differs from one architecture to the next, each in a JVM of its own
 * that loads the library from the jar: the jar's copy for the platform,
 * Ruby's own stack, the signal shield, the collector's roots, the byte
 * table. For the aarch64 build the same runs under qemu: vantrel.java is
 * the command that starts a JVM there, vantrel.arch its architecture.
 */
class ArchitectureTest {
    private static final String ARCH = System.getProperty("vantrel.arch", "x86_64");
    private static final String SYSTEM_STACK_ERROR = "RubyException: SystemStackError: stack level too deep";

    private static Process start(String fixture, List<String> options, String main, String... args) throws Exception {
        List<String> all = new ArrayList<>(options);
        all.add("-Djava.library.path=" + ChildJvm.fixture(fixture)); // holds no library
        return ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture(fixture), all, Map.of(), ChildJvm.CLASSPATH, main, args);
    }

    private static ChildJvm.Result run(String fixture, List<String> options, String scenario) throws Exception {
        ChildJvm.Result result = ChildJvm.run(start(fixture, options, "LifecycleScenarios", scenario)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        return result.assertOutput("start: true");
    }

    // The series that the build found installed, or that scripts/matrix.sh asked for.
    private static final String SERIES = System.getProperty("vantrel.rubySeries");

    @Test
    void theJarsLibraryForThisArchitectureRunsTheRubyAskedFor() throws Exception {
        ChildJvm.Result result = ChildJvm.run(start("eval", List.of(), "LibraryLoadingScenarios")).assertClean();
        assertEquals(1, result.output().lines().filter(l -> l.startsWith("ruby platform: " + ARCH + "-linux")).count(),
                result.output());
        assertEquals(1, result.output().lines().filter(l -> l.startsWith("ruby version: " + SERIES + ".")).count(),
                "not Ruby " + SERIES + ":\n" + result.output());
    }

    @Test
    void deepRecursionOnASmallJavaStackIsASystemStackError() throws Exception {
        ChildJvm.Result result = run("eval", List.of("-Xss1m"), "deep-recursion").assertOutput("usable: yes");
        assertEquals(3, result.output().lines().filter(("recursion: " + SYSTEM_STACK_ERROR)::equals).count(),
                result.output());
    }

    @Test
    void theJvmKeepsItsSignalHandlersWhateverRubyTraps() throws Exception {
        ChildJvm.interrupted(start("eval", List.of(), "LifecycleScenarios", "sigint-while-started"));
        run("eval", List.of(), "null-storm").assertOutput("caught: 200000").assertOutput("stop: true")
                .assertOutput("caught after stop: 200000");
    }

    // Whether the first compaction in a fresh interpreter takes read-barrier
    // faults, by series: 3.1 and 3.4 do; 3.3 moves the objects without.
    private static final Map<String, String> FIRST_COMPACTION_FAULTS = Map.of("3.1", "true", "3.3", "false", "3.4", "true");

    // Compaction's read barrier takes access faults on the pages it
    // protected; they go to Ruby, and its overflow handler is there after.
    @Test
    void compactionWorksAndLeavesRubysFaultHandlingAsItWas() throws Exception {
        ChildJvm.Result result = run("eval", List.of(), "compaction");
        String kept = result.output().lines().filter(l -> l.startsWith("kept: ")).findFirst().orElseThrow().substring(6);
        assertEquals(3, result.output().lines().filter(l -> l.startsWith("GC.") && l.endsWith(": " + kept)).count(),
                result.output());
        String series = result.output().lines().filter(l -> l.startsWith("ruby: ")).findFirst().orElseThrow().substring(6);
        assertTrue(FIRST_COMPACTION_FAULTS.containsKey(series), "no figures for Ruby " + series);
        result.assertOutput("first compaction: " + FIRST_COMPACTION_FAULTS.get(series)).assertOutput("moved: true")
                .assertOutput("recursion: " + SYSTEM_STACK_ERROR).assertOutput("usable: yes").assertOutput("stop: true");
        assertEquals(1, result.output().lines().filter(l -> l.startsWith("null field: java.lang.NullPointerException")).count(),
                result.output());
    }

    @Test
    void aServiceOnlyTheLibraryHoldsSurvivesGcStress() throws Exception {
        run("gcstress", List.of(), "gc-stress").assertOutput("exact: 1000").assertOutput("hello stop: true");
    }

    @Test
    void everyByteValueCrossesUnchanged() throws Exception {
        run("eval", List.of(), "byte-table").assertOutput("answer unchanged: true").assertOutput("ruby saw: true");
    }
}
