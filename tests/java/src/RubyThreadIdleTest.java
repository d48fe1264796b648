import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Ruby's own threads run while {@link sample.vantrel.RubyThread} waits for
 * its next call, and what they do to Ruby's main thread meanwhile reaches
 * the next call; each scenario in a JVM of its own.
 */
class RubyThreadIdleTest {
    private static ChildJvm.Result run(String... args) throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start("RubyThreadIdleScenarios", ChildJvm.fixture("threads"),
                List.of(), Map.of(), args)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        return result;
    }

    // A count that a Ruby thread keeps moves with no call under way; close
    // and the JVM's end stop Ruby with that thread still counting, beside
    // threads that spin, block or sleep in their ensure, which runs.
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"close", "exit"})
    void aRubyThreadRunsBetweenCalls(String end, @TempDir Path dir) throws Exception {
        run("ticks", end, dir.toString()).assertOutput("others: started").assertOutput("ticker: started")
                .assertOutput("ticks moved with no call: true")
                .assertOutput("ticks at the next call, at least those seen: true")
                .assertOutput("service stop after 0 calls");
        assertEquals("ran", Files.readString(dir.resolve("ensured")));
    }

    // Thread.main.raise, exit in another thread and a trap handler that
    // raises, and one that overflows the stack, each while the Ruby thread
    // waits: it runs with no call under way, the next call throws
    // what was raised, and the one after runs; several raises go to as many
    // calls, in order, none lost; a thread's children (system, spawn, fork)
    // and its compaction leave the next call to run; one that no call takes is dropped by close().
    @Test
    void whatRubyRaisesInItsMainThreadWhileIdleGoesToTheNextCall(@TempDir Path dir) throws Exception {
        ChildJvm.Result result = run("raised-while-idle", dir.toString());
        String[][] rows = {
            {"Thread.main.raise", "IndexError: raised while idle / ran"},
            {"exit in a thread", "SystemExit: exit / ran"},
            {"a trap handler", "KeyError: raised by a trap / ran"},
            {"a trap handler that overflows", "SystemStackError: stack level too deep / ran"},
            {"children of a thread", "ran"},
            {"GC.compact in a thread", "ran"},
            {"Thread.main.raise three times", "IndexError: raise 0 / IndexError: raise 1 / IndexError: raise 2 / ran"},
        };
        for (String[] row : rows) {
            result.assertOutput(row[0] + ": set").assertOutput(row[0] + ", ran with no call: true")
                    .assertOutput(row[0] + ", the calls: " + row[1]);
        }
        result.assertOutput("raised before close: true").assertOutput("service stop after 0 calls")
                .assertOutput("closed");
    }

    // Work that calls the native wait by reflection is ended by close() from
    // another thread; elsewhere the wait says why it is refused.
    @Test
    void theNativeWaitReachedByReflectionEndsAtCloseOrIsRefused() throws Exception {
        run("wait-by-reflection").assertOutput("off the Ruby thread: java.lang.IllegalStateException: "
                        + "the Ruby interpreter belongs to the Java thread that started it: call it from that thread")
                .assertOutput("in work: returned null").assertOutput("closed from another thread: true")
                .assertOutput("service stop after 0 calls")
                .assertOutput("after close: java.lang.IllegalStateException: "
                        + "the Ruby interpreter is not started: call JNIRubyService.start() first");
    }
}
