import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The dispatcher, Ruby's timer and Ruby's stacks, each scenario in a JVM of its own. */
class SignalMachineryTest {
    private static Process start(List<String> options, String scenario) throws Exception {
        List<String> all = new ArrayList<>(options);
        all.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        all.add("-Dvantrel.probe=" + System.getProperty("vantrel.probe"));
        return ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture("eval"), all, Map.of(), ChildJvm.CLASSPATH,
                "SignalMachineryScenarios", scenario);
    }

    private static ChildJvm.Result run(String scenario) throws Exception {
        ChildJvm.Result result = ChildJvm.run(start(List.of(), scenario)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        return result;
    }

    // An overflow that Ruby recovers from leaves every thread's mask as it
    // was: the owner's (and so what its new threads and children inherit,
    // and Ruby's timers, which interrupt it with SIGVTALRM), a Ruby thread's,
    // after one overflow and after a thousand.
    @Test
    void anOverflowLeavesTheThreadsSignalMaskAsItWas() throws Exception {
        ChildJvm.Result result = run("overflow-mask");
        result.assertOutput("ruby thread before: true").assertOutput("Marshal.dump: overflow")
                .assertOutput("Fiber.new { Marshal.dump }.resume: overflow")
                .assertOutput("ruby thread after its overflow: true").assertOutput("fiber overflows: 1000")
                .assertOutput("stop: true");
        for (String label : List.of("after Marshal.dump", "after Fiber.new { Marshal.dump }.resume", "after 1000")) {
            result.assertOutput(label + ", this thread: unchanged").assertOutput(label + ", a new thread: unchanged")
                    .assertOutput(label + ", a child: SigBlk: 0000000000000000")
                    .assertOutput(label + ", destroy ends a child: true").assertOutput(label + ", timeout: fired");
        }
    }

    // Ruby arms its timer (SIGVTALRM every 100 ms) when a signal it handles
    // arrives, Java's children's SIGCHLD too, until a Ruby thread has seen
    // it. While Ruby is idle none can, and its expiries hit the JVM's
    // threads; after stop its handler is gone and an expiry ends the JVM.
    @Test
    void rubysTimerRunsOnlyWhileRubyDoes() throws Exception {
        run("timer").assertOutput("armed at start: 0").assertOutput("java child: 0")
                .assertOutput("armed while idle: 0").assertOutput("timeout: fired")
                .assertOutput("armed while idle again: 0").assertOutput("stop: true")
                .assertOutput("armed after stop: 0").assertOutput("survived");
    }

    // Ruby's threads are known to the dispatcher however many there are,
    // also one whose Ruby code asks for an alternate stack of its own.
    @Test
    void anOverflowOnTheThousandAndHundredthRubyThreadIsASystemStackError() throws Exception {
        run("many-threads").assertOutput("waiting: 1099").assertOutput("1100th: overflow")
                .assertOutput("own alternate stack: overflow")
                .assertOutput("joined: 1099").assertOutput("usable: yes").assertOutput("stop: true");
    }

    // A real fault on a thread that Ruby made gets the JVM's whole report,
    // which runs on the thread's alternate stack there.
    @Test
    void aCrashOnARubyThreadGetsTheJvmsWholeErrorReport(@TempDir Path reports) throws Exception {
        Path report = reports.resolve("hs_err.log");
        List<String> options = new ArrayList<>(ChildJvm.NO_CORE_DUMP);
        options.add("-XX:ErrorFile=" + report);
        ChildJvm.Result result = ChildJvm.run(start(options, "crash-on-ruby-thread"));
        assertTrue(result.output().contains("A fatal error has been detected by the Java Runtime Environment"),
                result.output());
        assertFalse(result.output().contains("survived"), result.output());
        assertFalse(result.output().contains("[BUG]"), result.output());
        String written = Files.readString(report);
        assertTrue(written.contains("siginfo: si_signo: 11 (SIGSEGV)"), written);
        assertTrue(written.contains("---------------  S Y S T E M  ---------------"), written);
        // HotSpot 8 ends its report with the time, without the mark "END.".
        List<String> lines = written.strip().lines().toList();
        assertTrue(written.contains("(build 1.8.0_") ? lines.get(lines.size() - 1).startsWith("elapsed time: ")
                : lines.get(lines.size() - 1).equals("END."), written);
    }

    // The interpreter library has no stack-clash probes: a frame of a few
    // KiB near the bottom of Ruby's stack must land in its guard, not in the
    // mapping below. A collection that Ruby's overflow handler starts scans
    // from the signal stack up to the stack's top: over holes, that was
    // Ruby's "[BUG] system stack overflow during GC" (3.1, 3.3) or a crash
    // of the JVM (3.4).
    @Test
    void rubysStackHasAMegabyteOfGuardBelowIt() throws Exception {
        ChildJvm.Result result = run("stack-guard").assertOutput("recursion: overflow").assertOutput("c recursion: overflow")
                .assertOutput("c recursion, collecting: overflow").assertOutput("usable: yes").assertOutput("stop: true");
        assertEquals(2, result.output().lines().filter(l -> l.equals("c recursion, collecting: overflow")).count(), result.output());
        String guard = result.output().lines().filter(l -> l.startsWith("guard KiB: ")).findFirst().orElseThrow();
        assertTrue(Long.parseLong(guard.substring("guard KiB: ".length())) >= 1024, result.output());
    }
}
