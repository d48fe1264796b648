import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Ruby errors and misuse become Java exceptions; the interpreter carries on. */
class RubyErrorTest {
    @BeforeAll
    static void start() {
        RubyFixture.ensureStarted();
    }

    @AfterEach
    void interpreterStillWorks() {
        assertTrue(RubyFixture.HELLO.start(), "the service starts again");
        assertEquals("alive", RubyFixture.ruby("'alive'"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "raise 'boom'                          | RuntimeError         | boom",
        "raise Exception, 'plain'              | Exception            | plain",
        "undefined_thing                       | NameError            | undefined local variable or method `undefined_thing'",
        "nil.no_such_method                    | NoMethodError        | undefined method `no_such_method' for nil",
        "def deep(n) = deep(n + 1); deep(0)    | SystemStackError     | stack level too deep",
        "def each_deep = [1].each { each_deep }; each_deep | SystemStackError | stack level too deep",
        "a = []; 100_000.times { a = [a] }; a.inspect | SystemStackError  | stack level too deep",
        "exit 3                                | SystemExit           | exit",
        "exit!(3) if false; abort('aborted')   | SystemExit           | aborted",
        "throw :nowhere                        | UncaughtThrowError   | uncaught throw :nowhere",
        "Integer('twelve')                     | ArgumentError        | invalid value for Integer(): \"twelve\"",
        "eval('1 +')                           | SyntaxError          | syntax error",
        "raise \"bad \\xff bytes\".b           | RuntimeError         | bad \uFFFD bytes",
        "raise RuntimeError, 'odd frame', ['a.rb:99999999999'] | RuntimeError | odd frame",
        "require 'continuation'; callcc { }    | NotImplementedError  | callcc is not available in Ruby embedded in a JVM",
    })
    void aRubyExceptionBecomesRubyException(String code, String rubyClass, String fragment) {
        RubyException e = assertThrows(RubyException.class, () -> RubyFixture.ruby(code));
        assertEquals(rubyClass, e.getRubyClass());
        // Ruby 3.4 quotes names as 'name' where earlier series wrote `name'.
        assertTrue(e.getRubyMessage().replace('`', '\'').contains(fragment.replace('`', '\'')), e.getRubyMessage());
        assertTrue(e.getMessage().startsWith(rubyClass + ": "), e.getMessage());
    }

    @Test
    void theRubyBacktraceLeadsTheJavaStackTrace() {
        RubyException e = assertThrows(RubyException.class,
                () -> RubyFixture.ruby("def self.inner = raise('deep down')\ninner"));
        assertFalse(e.getRubyBacktrace().isEmpty());
        assertTrue(e.getRubyBacktrace().get(0).contains("inner"), e.getRubyBacktrace().toString());
        StackTraceElement top = e.getStackTrace()[0];
        assertEquals("ruby", top.getClassName());
        assertEquals("inner", top.getMethodName());
        assertEquals(1, top.getLineNumber());
        boolean javaFramesFollow = false;
        for (StackTraceElement frame : e.getStackTrace()) javaFramesFollow |= frame.getClassName().equals("RubyFixture");
        assertTrue(javaFramesFollow);
    }

    @Test
    void aLongBacktraceFrameArrivesWhole() {
        RubyException e = assertThrows(RubyException.class,
                () -> RubyFixture.ruby("raise RuntimeError, 'long', ['x:1' * 64_000 + ':in `f']"));
        assertEquals("x:1".repeat(64_000) + ":in `f", e.getRubyBacktrace().get(0));
    }

    @Test
    void serviceMethodsThatRaiseAreReportedNotSwallowed() {
        RubyFixture.ruby("s = HelloService.instance\n"
                + "def s.fail = raise(IOError, 'fail raised')\n"
                + "def s.stop = (singleton_class.remove_method(:stop); raise 'stop raised')\n"
                + "nil.to_s");
        RubyException failed = assertThrows(RubyException.class, RubyFixture.HELLO::fail);
        assertEquals("IOError: fail raised", failed.getMessage());
        assertEquals("still running", RubyFixture.ruby("'still running'"));

        RubyException stopped = assertThrows(RubyException.class, RubyFixture.HELLO::stop);
        assertEquals("RuntimeError: stop raised", stopped.getMessage());
        // stop released the service although Ruby's stop raised.
        assertThrows(IllegalStateException.class, () -> RubyFixture.HELLO.helloJNI(new byte[0]));

        assertTrue(RubyFixture.HELLO.start());
        RubyFixture.ruby("s = HelloService.instance\n"
                + "s.singleton_class.remove_method(:fail)\n"
                + "def s.start = (singleton_class.remove_method(:start); raise 'start raised')\n"
                + "nil.to_s");
        RubyException notStarted = assertThrows(RubyException.class, RubyFixture.HELLO::start);
        assertEquals("RuntimeError: start raised", notStarted.getMessage());
        assertThrows(IllegalStateException.class, () -> RubyFixture.HELLO.helloJNI(new byte[0]));
    }

    @Test
    void aReturnOutOfAProcWhoseFrameHasGoneIsALocalJumpError() {
        RubyFixture.ruby("$jump = TOPLEVEL_BINDING.eval('proc { return 1 }')\n"
                + "s = HelloService.instance\n"
                + "def s.fail = (singleton_class.remove_method(:fail); $jump.call)\n"
                + "nil.to_s");
        RubyException e = assertThrows(RubyException.class, RubyFixture.HELLO::fail);
        assertEquals("LocalJumpError", e.getRubyClass());
        assertEquals("unexpected return out of Ruby code called from Java", e.getRubyMessage());
    }

    @Test
    void aServiceThatIsFalseIsStillAService() {
        RubyFixture.ruby("class << HelloService; alias_method :real_instance, :instance; def instance = false; end\n"
                + "class FalseClass; def start = nil; def hello(b) = TOPLEVEL_BINDING.eval(b.byteslice(5..)); end\n"
                + "nil.to_s");
        try {
            assertTrue(RubyFixture.HELLO.start());
            assertEquals("served by false", RubyFixture.ruby("'served by ' + HelloService.instance.inspect"));
        } finally {
            RubyFixture.ruby("class << HelloService; alias_method :instance, :real_instance; end\n"
                    + "class FalseClass; remove_method :start, :hello; end\n"
                    + "nil.to_s");
        }
    }

    @Test
    void startAndStopReturnTrueWhateverRubyReturns() {
        // The test service's start returns false and its stop nil.
        assertTrue(RubyFixture.HELLO.stop());
        assertTrue(RubyFixture.HELLO.start());
        assertEquals("[:start, :stop, :start]", RubyFixture.ruby("HelloService.instance.log.last(3).inspect"));
    }

    interface Call {
        void run();
    }

    @Test
    void anotherThreadIsRefusedForEveryCallButFail() throws Exception {
        List<Call> calls = List.of(RubyFixture.RUBY::start, RubyFixture.RUBY::stop, RubyFixture.HELLO::start,
                RubyFixture.HELLO::stop, RubyFixture.HELLO::fail, () -> RubyFixture.HELLO.helloJNI(new byte[3]));
        List<Throwable> seen = new ArrayList<>();
        Thread other = new Thread(() -> {
            RubyFixture.RUBY.fail();
            for (Call call : calls) {
                try {
                    call.run();
                    seen.add(null);
                } catch (Throwable e) {
                    seen.add(e);
                }
            }
        });
        other.start();
        other.join();
        assertEquals(calls.size(), seen.size());
        for (Throwable e : seen) {
            assertTrue(e instanceof IllegalStateException, String.valueOf(e));
            assertEquals("the Ruby interpreter belongs to the Java thread that started it: call it from that thread",
                    e.getMessage());
        }
    }
}
