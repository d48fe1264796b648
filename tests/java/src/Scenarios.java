import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;

/**
 * Programs that change process-wide state, each run in a JVM of its own by
 * {@link LifecycleTest}. Each prints what it saw, one fact a line.
 */
public final class Scenarios {
    private static final JNIRubyService RUBY = new JNIRubyService();
    private static final JNIHelloService HELLO = new JNIHelloService();

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "restart" -> {
                say("stop before start: " + RUBY.stop());
                say("start: " + RUBY.start());
                say("start again: " + RUBY.start());
                say("hello start: " + HELLO.start());
                say("answer: " + call("ruby:'still working'"));
                say("stop: " + RUBY.stop());
                say("stop again: " + RUBY.stop());
                say("hello after stop: " + attempt(() -> HELLO.helloJNI(new byte[0])));
                say("restart: " + RUBY.start());
                say("hello after restart: " + attempt(() -> HELLO.helloJNI(new byte[0])));
            }
            case "not-started" -> {
                say("fail: " + attempt(() -> {
                    RUBY.fail();
                    return "returned";
                }));
                for (int round = 0; round < 2; round++) {
                    say("hello stop: " + attempt(HELLO::stop));
                    say("hello fail: " + attempt(() -> {
                        HELLO.fail();
                        return "returned";
                    }));
                    say("helloJNI: " + attempt(() -> HELLO.helloJNI(new byte[1])));
                    say("hello start: " + attempt(HELLO::start));
                    if (round == 0) say("start: " + RUBY.start());
                }
            }
            case "hello-start" -> {
                say("start: " + RUBY.start());
                say("hello start: " + attempt(HELLO::start));
                say("helloJNI: " + attempt(() -> HELLO.helloJNI(new byte[1])));
                say("stop: " + RUBY.stop());
            }
            case "null-storm" -> {
                say("start: " + RUBY.start());
                say("caught: " + nullStorm());
                Thread.sleep(1500); // -Xcheck:jni looks at the signal handlers meanwhile
                say("stop: " + RUBY.stop());
                say("caught after stop: " + nullStorm());
                Thread.sleep(1500);
            }
            case "sigint-after-stop", "sigint-while-started" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                // Ruby's traps on signals the JVM handles stay Ruby's illusion;
                // -Xcheck:jni reports a handler that changed meanwhile.
                say("trapped: " + call("ruby:%w[INT TERM HUP QUIT].each { |s| Signal.trap(s) { } }.size.to_s"));
                if (args[0].equals("sigint-after-stop")) say("stop: " + RUBY.stop());
                Runtime.getRuntime().addShutdownHook(new Thread(() -> say("shutdown hook ran")));
                Thread.sleep(1500);
                say("ready");
                Thread.sleep(60_000);
                say("not interrupted");
            }
            case "thread-then-stop" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                say("timeout: " + call("ruby:require 'timeout'; Timeout.timeout(5) { Thread.new { 'from a thread' }.value }"));
                say("background: " + call("ruby:$t = Thread.new { loop { sleep 0.01 } }; 'running'"));
                say("hello stop: " + HELLO.stop());
                say("stop: " + RUBY.stop());
                Thread.sleep(5000);
                say("survived");
            }
            case "concurrent-start" -> {
                CyclicBarrier together = new CyclicBarrier(2);
                String[] seen = new String[2];
                Thread[] threads = new Thread[2];
                for (int i = 0; i < 2; i++) {
                    int index = i;
                    threads[i] = new Thread(() -> {
                        try {
                            together.await();
                            seen[index] = attempt(RUBY::start);
                            together.await(); // both have tried before the winner stops
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                        if (seen[index].equals("true")) seen[index] += ", then stop: " + RUBY.stop();
                    });
                    threads[i].start();
                }
                for (Thread t : threads) t.join();
                Arrays.sort(seen);
                for (String s : seen) say("start: " + s);
            }
            case "java-signal-handler" -> {
                say("start: " + RUBY.start());
                Class<?> signal = Class.forName("sun.misc.Signal");
                Class<?> handler = Class.forName("sun.misc.SignalHandler");
                Object usr2 = signal.getConstructor(String.class).newInstance("USR1");
                Object handle = java.lang.reflect.Proxy.newProxyInstance(handler.getClassLoader(),
                        new Class<?>[] {handler}, (proxy, method, arguments) -> {
                            if (method.getName().equals("handle")) say("handled " + arguments[0]);
                            return null;
                        });
                signal.getMethod("handle", signal, handler).invoke(null, usr2, handle);
                signal.getMethod("raise", signal).invoke(null, usr2);
                Thread.sleep(500);
                say("stop: " + RUBY.stop());
                signal.getMethod("raise", signal).invoke(null, usr2);
                Thread.sleep(500);
                say("survived");
            }
            case "java-process-then-ruby-process" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                say("java child: " + new ProcessBuilder("sh", "-c", "exit 3").start().waitFor());
                say("ruby system: " + call("ruby:system('true').inspect"));
                say("ruby backticks: " + call("ruby:`echo hi`.chomp"));
                say("stop: " + RUBY.stop());
                say("java child after stop: " + new ProcessBuilder("sh", "-c", "exit 4").start().waitFor());
            }
            case "gc-stress" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                Random random = new Random(7);
                int exact = 0;
                for (int i = 0; i < 1000; i++) {
                    byte[] sent = new byte[random.nextInt(64)];
                    random.nextBytes(sent);
                    byte[] reversed = sent.clone();
                    for (int a = 0, b = reversed.length - 1; a < b; a++, b--) {
                        byte t = reversed[a];
                        reversed[a] = reversed[b];
                        reversed[b] = t;
                    }
                    if (Arrays.equals(reversed, HELLO.helloJNI(sent))) exact++;
                }
                say("exact: " + exact);
                say("hello stop: " + HELLO.stop());
            }
            case "memory" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                byte[] payload = new byte[100];
                new Random(1).nextBytes(payload);
                exchange(payload, 200_000);
                long before = residentKiB();
                exchange(payload, 1_000_000);
                long after = residentKiB();
                say("resident growth KiB: " + (after - before));
            }
            case "out-of-memory" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                say("larger than the heap: " + attempt(() -> HELLO.helloJNI(
                        "ruby:'x' * (256 * 1024 * 1024)".getBytes(StandardCharsets.UTF_8))));
                say("usable: " + call("ruby:'yes'"));
                say("longer than an array: " + attempt(() -> HELLO.helloJNI(
                        "ruby:$big = 'y' * (2**31); $big".getBytes(StandardCharsets.UTF_8))));
                say("usable: " + call("ruby:$big = nil; GC.start; 'yes'"));
            }
            case "deep-recursion" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                for (String code : new String[] {"def deep(n) = deep(n + 1); deep(0)",
                        "def each_deep = [1].each { each_deep }; each_deep",
                        "a = []; 100_000.times { a = [a] }; a.inspect"}) {
                    say("recursion: " + attempt(() -> call("ruby:" + code)));
                }
                say("usable: " + call("ruby:'yes'"));
            }
            case "byte-table" -> {
                say("start: " + RUBY.start());
                say("hello start: " + HELLO.start());
                byte[] table = new byte[256];
                for (int i = 0; i < table.length; i++) table[i] = (byte) i;
                say("answer unchanged: " + Arrays.equals(table, HELLO.helloJNI(table)));
                say("ruby saw: " + call("ruby:(HelloService.instance.last.bytes == (0..255).to_a).to_s"));
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    private static void exchange(byte[] payload, int times) {
        for (int i = 0; i < times; i++) {
            if (HELLO.helloJNI(payload).length != payload.length) throw new AssertionError("length");
        }
    }

    private static long residentKiB() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    private static long nullStorm() {
        long caught = 0;
        Object[] holder = new Object[1];
        for (int i = 0; i < 200_000; i++) {
            try {
                holder[0].hashCode();
            } catch (NullPointerException e) {
                caught++;
            }
            if (i % 50_000 == 0) System.gc();
        }
        return caught;
    }

    interface Call {
        Object run() throws Exception;
    }

    /** The call's result, or the class and message of what it threw. */
    private static String attempt(Call call) {
        try {
            Object result = call.run();
            return result instanceof byte[] bytes ? "bytes " + bytes.length : String.valueOf(result);
        } catch (Throwable e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    private static String call(String text) {
        return new String(HELLO.helloJNI(text.getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
