import static org.junit.jupiter.api.Assertions.assertEquals;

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
    // and the JVM's end stop Ruby with that thread still counting.
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"close", "exit"})
    void aRubyThreadRunsBetweenCalls(String end, @TempDir Path dir) throws Exception {
        run("ticks", end, dir.toString()).assertOutput("ticker: started")
                .assertOutput("ticks moved with no call: true")
                .assertOutput("ticks at the next call, at least those seen: true")
                .assertOutput("service stop after 0 calls");
    }

    // Thread.main.raise, exit in another thread and a trap handler that
    // raises, each while the Ruby thread waits: it runs with no call under
    // way, the next call throws what was raised, and the one after runs; one
    // that no call takes is dropped by close().
    @Test
    void whatRubyRaisesInItsMainThreadWhileIdleGoesToTheNextCall(@TempDir Path dir) throws Exception {
        ChildJvm.Result result = run("raised-while-idle", dir.toString());
        String[][] rows = {
            {"Thread.main.raise", "IndexError: raised while idle"},
            {"exit in a thread", "SystemExit: exit"},
            {"a trap handler", "KeyError: raised by a trap"},
        };
        for (String[] row : rows) {
            result.assertOutput(row[0] + ": set").assertOutput(row[0] + ", ran with no call: true")
                    .assertOutput(row[0] + ", the next call: " + row[1])
                    .assertOutput(row[0] + ", the call after: ran");
        }
        result.assertOutput("raised before close: true").assertOutput("service stop after 0 calls")
                .assertOutput("closed");
    }
}
