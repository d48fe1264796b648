import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;

/**
 * The interpreter and the test HelloService of this JVM, started once on
 * the thread that runs the tests and left running: Ruby starts once per
 * process.
 */
final class RubyFixture {
    static final JNIRubyService RUBY = new JNIRubyService();
    static final JNIHelloService HELLO = new JNIHelloService();
    private static Thread owner;

    private RubyFixture() {}

    static synchronized void ensureStarted() {
        if (owner == null) {
            assertTrue(RUBY.start(), "JNIRubyService.start()");
            assertTrue(HELLO.start(), "JNIHelloService.start()");
            owner = Thread.currentThread();
        }
        assertTrue(owner == Thread.currentThread(), "tests must run on the thread that started Ruby");
    }

    /** The String that Ruby code evaluates to, through helloJNI. */
    static String ruby(String code) {
        return text(HELLO.helloJNI(bytes("ruby:" + code)));
    }

    static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    static String text(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8);
    }
}
