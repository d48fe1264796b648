import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Interpreter start and stop, each scenario in a JVM of its own. */
class LifecycleTest {
    private static final String NOT_STARTED =
            "java.lang.IllegalStateException: the Ruby interpreter is not started: call JNIRubyService.start() first";
    private static final String SERVICE_NOT_STARTED =
            "java.lang.IllegalStateException: the HelloService is not started: call JNIHelloService.start() first";

    @Test
    void startStopStartNeverRevivesAFinalisedInterpreter() throws Exception {
        ChildJvm.run(ChildJvm.fixture("eval"), "restart").assertClean()
                .assertOutput("stop before start: false")
                .assertOutput("start: true")
                .assertOutput("start again: true")
                .assertOutput("answer: still working")
                .assertOutput("stop: true")
                .assertOutput("stop again: false")
                .assertOutput("hello after stop: " + NOT_STARTED)
                .assertOutput("restart: false")
                .assertOutput("hello after restart: " + NOT_STARTED);
    }

    @Test
    void everyCallBeforeItsStartIsRefusedAndChangesNothing() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "not-started").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("fail: returned")
                .assertOutput("hello start: " + NOT_STARTED)
                .assertOutput("hello stop: " + NOT_STARTED)
                .assertOutput("hello fail: " + NOT_STARTED)
                .assertOutput("helloJNI: " + NOT_STARTED)
                .assertOutput("start: true")
                .assertOutput("hello stop: " + SERVICE_NOT_STARTED)
                .assertOutput("hello fail: " + SERVICE_NOT_STARTED)
                .assertOutput("helloJNI: " + SERVICE_NOT_STARTED)
                .assertOutput("hello start: true");
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "empty      | RubyException: LoadError: cannot load such file -- HelloService.rb",
        "noconstant | RubyException: NameError: uninitialized constant HelloService",
    })
    void aServiceThatCannotStartIsReportedAndTheInterpreterStaysUsable(String dir, String expected,
            @TempDir Path empty) throws Exception {
        Path where = dir.equals("empty") ? empty : ChildJvm.fixture(dir);
        ChildJvm.Result result = ChildJvm.run(where, "hello-start").assertClean();
        assertTrue(result.output().contains("hello start: " + expected), result.output());
        result.assertOutput("helloJNI: " + SERVICE_NOT_STARTED).assertOutput("stop: true");
    }

    @Test
    void nullPointerExceptionsAndCollectionsKeepWorkingAfterStartAndStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "null-storm").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("caught: 200000").assertOutput("stop: true").assertOutput("caught after stop: 200000");
    }

    @ParameterizedTest
    @CsvSource({"sigint-while-started", "sigint-after-stop"})
    void sigintEndsTheJvmThroughItsShutdownHooks(String scenario) throws Exception {
        ChildJvm.interrupted(ChildJvm.start(ChildJvm.fixture("eval"), List.of(), Map.of(), scenario));
    }

    @Test
    void twoThreadsStartingAtOnceGiveOneInterpreterAndOneRefusal() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "concurrent-start").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("start: java.lang.IllegalStateException: the Ruby interpreter belongs to the Java thread "
                + "that started it: call it from that thread")
                .assertOutput("start: true, then stop: true");
    }

    @Test
    void aJavaSignalHandlerInstalledWhileRubyRunsSurvivesStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "java-signal-handler").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        assertEquals(2, result.output().lines().filter("handled SIGUSR1"::equals).count(), result.output());
        result.assertOutput("stop: true").assertOutput("survived");
    }

    @Test
    void rubyAndJavaBothRunChildProcessesInEitherOrder() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "java-process-then-ruby-process").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("java child: 3").assertOutput("ruby system: true").assertOutput("ruby backticks: hi")
                .assertOutput("stop: true").assertOutput("java child after stop: 4");
    }

    @Test
    void rubyThreadsDoNotOutliveStop() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("eval"), "thread-then-stop").assertClean();
        assertEquals(0, result.exitCode(), result.output());
        result.assertOutput("timeout: from a thread").assertOutput("stop: true").assertOutput("survived");
    }

    @Test
    void aServiceOnlyTheLibraryHoldsSurvivesGcStress() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.fixture("gcstress"), "gc-stress").assertClean();
        result.assertOutput("exact: 1000").assertOutput("hello stop: true");
    }

    @Test
    void aMillionExchangesLeaveResidentMemoryFlat() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"),
                List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch"), Map.of(), "memory")).assertClean();
        String line = result.output().lines().filter(l -> l.startsWith("resident growth KiB: ")).findFirst()
                .orElseThrow(() -> new AssertionError(result.output()));
        long growth = Long.parseLong(line.substring("resident growth KiB: ".length()));
        assertTrue(growth < 8 * 1024, "resident memory grew by " + growth + " KiB");
    }

    @Test
    void resultsTooLargeForJavaGiveOutOfMemoryErrorAndRubyStaysUsable() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ChildJvm.start(ChildJvm.fixture("eval"),
                List.of("-Xmx128m"), Map.of(), "out-of-memory")).assertClean();
        assertTrue(result.output().contains("larger than the heap: java.lang.OutOfMemoryError"), result.output());
        assertTrue(result.output().contains(
                "longer than an array: java.lang.OutOfMemoryError: a String of 2147483648 bytes does not fit in a Java array"),
                result.output());
        assertEquals(2, result.output().lines().filter("usable: yes"::equals).count(), result.output());
    }
}
