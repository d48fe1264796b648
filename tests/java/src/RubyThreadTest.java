import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Calls from any Java thread through {@link RubyThread}, each scenario in a JVM of its own. */
class RubyThreadTest {
    private static final String CLOSED = "java.lang.IllegalStateException: this RubyThread is closed";
    private static final String EXIT_TIMEOUT = "sample.vantrel.exitTimeout";

    private static ChildJvm.Result run(String fixture, List<String> jvmOptions, String... args) throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start("RubyThreadScenarios", ChildJvm.fixture(fixture),
                jvmOptions, Map.of(), args)).assertClean();
        assertEquals(0, result.exitCode(), result.output());
        return result;
    }

    private static ChildJvm.Result run(String... args) throws Exception {
        return run("threads", List.of(), args);
    }

    // 64 threads of 1,000 calls each: every answer its caller's own, byte
    // for byte; each thread's calls taken in its order; each call taken once.
    @Test
    void manyThreadsGetTheirOwnAnswersInTheirOwnOrder() throws Exception {
        ChildJvm.Result result = run("callers", "64", "1000");
        assertFalse(result.output().contains("wrong: "), result.output());
        result.assertOutput("exact: 64000").assertOutput("callers in order: 64")
                .assertOutput("counts: 64000 distinct, from 1 to 64001")
                .assertOutput("async exact: 1000, in order: true")
                .assertOutput("service stop after 65000 calls").assertOutput("closed");
    }

    // What helloJNI throws on the Ruby thread, every caller gets: the same
    // class, message, Ruby class, Ruby message and backtrace, with the
    // caller's own stack added once.
    @Test
    void exceptionsReachEveryCallerUnchanged() throws Exception {
        ChildJvm.Result result = run("threads", List.of("-Xmx128m"), "errors");
        for (String row : List.of("raise", "exit", "throw", "not a String", "null", "larger than the heap", "fail")) {
            result.assertOutput(row + " from other threads: the same");
            if (!row.equals("fail")) result.assertOutput(row + ", usable after: yes");
        }
        // The eval's frame: "(eval)" up to 3.2, "(eval at <file>:<line>)" from 3.3 on.
        assertTrue(result.output().matches("(?s).*raise: RubyException: ArgumentError: bad input "
                + "\\[ArgumentError \\| bad input \\| \\[\\(eval( at [^)]*)?\\).*"), result.output());
        assertTrue(result.output().contains("not a String: RubyException: TypeError: "), result.output());
        result.assertOutput("null: java.lang.NullPointerException: the byte array is null");
        assertTrue(result.output().contains("larger than the heap: java.lang.OutOfMemoryError"), result.output());
        assertTrue(result.output().contains("fail: RubyException: ArgumentError: failing as asked [ArgumentError"),
                result.output());
        assertTrue(result.output().matches("(?s).*async: RubyException: IndexError: later "
                + "\\[IndexError \\| later \\| \\[\\(eval( at [^)]*)?\\).*"), result.output());
    }

    // Calls queued behind running work when close() comes all finish; a
    // call after it is refused; then the service and Ruby stop.
    @Test
    void closeLetsTheQueuedCallsFinishAndRefusesLaterOnes() throws Exception {
        run("close-queued").assertOutput("a call after close began: " + CLOSED)
                .assertOutput("closed while work ran: false")
                .assertOutput("queued calls answered: 20")
                .assertOutput("service stop after 20 calls")
                .assertOutput("closed: true")
                .assertOutput("RubyThread threads: 0");
    }

    @Test
    void everyCallAfterCloseIsRefusedFromAnyThread() throws Exception {
        ChildJvm.Result result = run("after-close").assertOutput("answer: 1").assertOutput("closed twice")
                .assertOutput("other thread closed").assertOutput("RubyThread threads: 0");
        assertEquals(4, result.output().lines().filter(("main: " + CLOSED)::equals).count(), result.output());
        assertEquals(4, result.output().lines().filter(("other thread: " + CLOSED)::equals).count(), result.output());
    }

    // On the Ruby thread too: work that was taken before close() began, and
    // a future's stage, get the refusal for every call they make after it.
    @Test
    void everyCallAfterCloseBeganIsRefusedOnTheRubyThreadToo() throws Exception {
        ChildJvm.Result result = run("closed-while-working").assertOutput("RubyThread threads: 0");
        for (String where : List.of("work: ", "stage: ")) {
            assertEquals(4, result.output().lines().filter((where + CLOSED)::equals).count(), result.output());
        }
    }

    // The caller waits on for its call, which is never disturbed, and
    // returns with its interrupt flag set.
    @Test
    void anInterruptedCallerGetsItsAnswerAndKeepsTheInterrupt(@TempDir Path dir) throws Exception {
        run("interrupted", dir.toString())
                .assertOutput("while queued, returned before its call ran: false")
                .assertOutput("while queued: queued, interrupted after: true")
                .assertOutput("while running, returned before its call ran: false")
                .assertOutput("while running: went, interrupted after: true")
                .assertOutput("before the call: yes, interrupted after: true")
                .assertOutput("usable: yes");
    }

    @Test
    void workThatThrowsGivesTheCallerTheVeryObject() throws Exception {
        run("work-throws")
                .assertOutput("checked: same object: true, java.io.IOException: checked")
                .assertOutput("unchecked: same object: true, java.lang.IllegalArgumentException: unchecked")
                .assertOutput("error: same object: true, java.lang.AssertionError: an error")
                .assertOutput("checked again: same object: true, java.io.IOException: checked")
                .assertOutput("java overflow: java.lang.StackOverflowError: null")
                .assertOutput("null: null")
                .assertOutput("interrupting itself: interrupted")
                .assertOutput("null work: java.lang.NullPointerException: work is null")
                .assertOutput("usable: yes");
    }

    @Test
    void workOnTheRubyThreadThatCallsBackInRunsAtOnce() throws Exception {
        run("reentry").assertOutput("hello: inner")
                .assertOutput("nested: true")
                .assertOutput("fail: RubyException: ArgumentError: failing as asked")
                .assertOutput("async done at once: true now")
                .assertOutput("with another caller: mine, the other still waiting: true")
                .assertOutput("the other caller: other")
                .assertOutput("close from the Ruby thread: closed, then " + CLOSED)
                .assertOutput("after: " + CLOSED)
                .assertOutput("RubyThread threads: 0");
    }

    // Whatever keeps Ruby from starting, start() says so and leaves no thread.
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "owned   | threads    |                                       | java.lang.IllegalStateException: Ruby can't be started on a thread of its own: it is started already, on another Java thread, to which it belongs",
        "stopped | threads    |                                       | java.lang.IllegalStateException: Ruby can't be started again: a RubyThread stopped it in this JVM",
        "service | noconstant |                                       | RubyException: NameError: uninitialized constant HelloService",
        "library | threads    | -Dsample.vantrel.library=/nonexistent | java.lang.IllegalStateException: Ruby can't be started: java.lang.UnsatisfiedLinkError: the sample.vantrel library that sample.vantrel.library names can't be loaded",
        "exit timeout | threads | -Dsample.vantrel.exitTimeout=soon | java.lang.IllegalArgumentException: sample.vantrel.exitTimeout is \"soon\": it must be how many milliseconds the JVM's exit waits for Ruby, 0 or more",
        "exit timeout | threads | -Dsample.vantrel.exitTimeout=-1   | java.lang.IllegalArgumentException: sample.vantrel.exitTimeout is \"-1\"",
    })
    void aRefusedStartSaysWhyAndLeavesNoThread(String how, String fixture, String option, String refusal)
            throws Exception {
        ChildJvm.Result result = run(fixture, option == null ? List.of() : List.of(option), "start-refused", how);
        assertTrue(result.output().contains("start: " + refusal), result.output());
        result.assertOutput("RubyThread threads: 0");
        if (how.equals("owned")) result.assertOutput("own hello: mine");
        if (how.equals("service")) {
            assertTrue(result.output().contains("start again: java.lang.IllegalStateException: Ruby can't be started again"),
                    result.output());
        }
    }

    // The JVM ends without close(): Ruby is stopped on its thread all the
    // same, so its at_exit handler runs and its buffered lines reach the
    // file. The owner's own exit without stop shows what is lost otherwise.
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "return             | true",
        "exit               | true",
        "owner without stop | false",
    })
    void aProgramThatEndsWithoutCloseLosesNothing(String how, boolean kept, @TempDir Path dir) throws Exception {
        ChildJvm.Result result = run("exit-without-close", how, dir.toString()).assertOutput("written");
        List<String> lines = Files.readAllLines(dir.resolve("lines"));
        assertEquals(kept, lines.size() == 10_000 && lines.get(9_999).equals("line 9999"), lines.size() + " lines");
        assertEquals(kept, Files.exists(dir.resolve("at_exit")), result.output());
        if (kept) result.assertOutput("service stop after " + (how.equals("return") ? 1 : 0) + " calls");
    }

    // Something of Ruby's still runs when the JVM is made to end: a daemon
    // thread's call, or an at_exit handler. The shutdown hook waits as long
    // as sample.vantrel.exitTimeout says (5000 ms unset), then the JVM ends
    // with its status, says so, and leaves Ruby as it is: what runs is not
    // interrupted (the call's ensure never runs), Ruby is not stopped (the
    // test's at_exit handler never runs, the lines it buffered are lost).
    // What ends within the time is waited for, and Ruby stopped as usual.
    @ParameterizedTest(name = "{0}, a call lasting {1}, exitTimeout {2}")
    @CsvSource(delimiter = '|', value = {
        "exit    | for ever                      | 2000  | 0   |",
        "return  | for ever                      | 2000  | 0   |",
        "SIGTERM | for ever                      | 2000  | 143 |",
        "SIGINT  | for ever                      | 2000  | 130 |",
        "exit    | for ever                      |       | 0   |",
        "exit    | for ever                      | 0     | 0   |",
        "exit    | 1 s, then at_exit for ever    | 2000  | 0   | ensure",
        "exit    | 1 s                           | 20000 | 0   | ensure at_exit lines",
    })
    void whatRubyStillRunsAtExitDelaysTheEndAtMostByTheTimeSet(String how, String lasting, Integer waiting,
            int status, String ran, @TempDir Path dir) throws Exception {
        List<String> option = waiting == null ? List.of() : List.of("-D" + EXIT_TIMEOUT + "=" + waiting);
        Process child = ChildJvm.start("RubyThreadScenarios", ChildJvm.fixture("threads"), option, Map.of(),
                "call-running-at-exit", how.startsWith("SIG") ? "signal" : how, lasting, dir.toString());
        ChildJvm.Result result = (how.startsWith("SIG") ? ChildJvm.signalled(child, how.substring(3))
                : ChildJvm.run(child, 30))
                .assertClean().assertOutput("written");
        assertEquals(status, result.exitCode(), result.output());
        List<String> seen = ran == null ? List.of() : List.of(ran.split(" "));
        String gaveUp = "RubyThread: the JVM ends with Ruby still running, " + (waiting == null ? 5000 : waiting)
                + " ms after its shutdown began (" + EXIT_TIMEOUT + ")";
        assertEquals(!seen.contains("at_exit"), result.output().lines().anyMatch(gaveUp::equals), result.output());
        List<String> lines = Files.readAllLines(dir.resolve("lines"));
        assertEquals(seen.contains("lines"), lines.size() == 10_000 && lines.get(9_999).equals("line 9999"),
                lines.size() + " lines");
        assertEquals(seen.contains("at_exit"), Files.exists(dir.resolve("at_exit")), result.output());
        assertEquals(seen.contains("ensure"), Files.exists(dir.resolve("ensure")), result.output());
    }

    // System.exit in work on the Ruby thread waits there for the shutdown
    // hooks: Ruby can't be stopped on its thread then, and the JVM still ends.
    @Test
    void exitCalledOnTheRubyThreadStillEndsTheJvm(@TempDir Path dir) throws Exception {
        run("exit-without-close", "exit from the Ruby thread", dir.toString()).assertOutput("written");
    }
}
