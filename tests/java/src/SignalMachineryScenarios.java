import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;

/**
 * Programs that probe the library's signal, timer and stack machinery, each
 * run in a JVM of its own by {@link SignalMachineryTest}. Each prints what it
 * saw, one fact a line. Written for Java 8, as {@link LifecycleScenarios} is.
 */
public final class SignalMachineryScenarios {
    private static final JNIRubyService RUBY = new JNIRubyService();
    private static final JNIHelloService HELLO = new JNIHelloService();

    // Nested arrays that Marshal.dump recurses through in C, without a Ruby
    // method call. (Marshal.load, which allocates all the way down, can
    // overflow inside malloc, whose lock Ruby's handler then waits for, in
    // plain Ruby too.)
    private static final String DEEP = "$deep = []; 1_000_000.times { $deep = [$deep] }; 'ok'";
    // Ruby's overflow handler allocates the exception's backtrace on the
    // thread's signal stack; a collection that this starts scans the stack
    // from there. On the RubyStack that is sound (see ruby_stack.cpp); a
    // Fiber's or a Ruby thread's stack is elsewhere, and such a collection
    // ends in Ruby's own "[BUG] system stack overflow during GC", in plain
    // ruby too: 1,000 Fiber overflows so ended 4 of 4 runs of ruby3.3 and of
    // ruby3.4, and 0 of 10 with a minor collection just before each.
    private static final String OVERFLOW = "begin; GC.start(full_mark: false); Marshal.dump($deep); 'returned';"
            + " rescue SystemStackError; 'overflow'; end";

    private static final int SIGVTALRM = 26;
    // Ruby's timer interrupting a blocking read, with a late write if it never does.
    private static final String TIMEOUT = "require 'timeout'; r, w = IO.pipe;"
            + " late = Thread.new { sleep 5; w.write('late') rescue nil };"
            + " begin; Timeout.timeout(0.2) { r.read(4) }; rescue Timeout::Error; 'fired';"
            + " ensure; late.kill; r.close; w.close; end";

    /** The process's armed POSIX timers that raise sig. */
    static native int armedTimers(int sig);

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("vantrel.probe"));
        switch (args[0]) {
            case "overflow-mask": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                call(DEEP);
                String before = blocked();
                say("ruby thread before: " + call("Thread.new { File.read('/proc/thread-self/status')[/^SigBlk:\\s*(\\h+)/, 1] }.value").equals(before));
                for (String where : new String[] {"%s", "Fiber.new { %s }.resume"}) {
                    say(String.format(where, "Marshal.dump") + ": " + call(String.format(where, OVERFLOW)));
                    report("after " + String.format(where, "Marshal.dump"), before);
                }
                // A Ruby thread's own mask, after its overflow, on the same thread.
                say("ruby thread after its overflow: " + call("Thread.new { " + OVERFLOW
                        + "; File.read('/proc/thread-self/status')[/^SigBlk:\\s*(\\h+)/, 1] }.value").equals(before));
                say("fiber overflows: " + call("n = 0; 1000.times { n += 1 if Fiber.new { " + OVERFLOW
                        + " }.resume == 'overflow' }; n.to_s"));
                report("after 1000", before);
                say("stop: " + RUBY.stop());
                break;
            }
            case "timer": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("armed at start: " + armedTimers(SIGVTALRM));
                // Ruby's SIGCHLD handler sees a child of Java's end while Ruby is idle.
                say("java child: " + new ProcessBuilder("true").start().waitFor());
                Thread.sleep(300);
                say("armed while idle: " + armedTimers(SIGVTALRM));
                say("timeout: " + call(TIMEOUT));
                say("armed while idle again: " + armedTimers(SIGVTALRM));
                // Java's children keep ending while Ruby stops.
                boolean[] done = {false};
                Thread children = new Thread(() -> {
                    try {
                        while (!done[0]) new ProcessBuilder("true").start().waitFor();
                    } catch (Exception e) {
                        say("children: " + e);
                    }
                });
                children.start();
                Thread.sleep(200);
                say("java child before stop: " + new ProcessBuilder("true").start().waitFor());
                say("stop: " + RUBY.stop());
                Thread.sleep(500);
                done[0] = true;
                children.join();
                say("armed after stop: " + armedTimers(SIGVTALRM));
                say("survived");
                break;
            }
            case "many-threads": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                call(DEEP);
                // 1,099 live threads of Ruby's, then an overflow on the 1,100th.
                say("waiting: " + call("$q = Queue.new; $waiting = Array.new(1099) { Thread.new { $q.pop } };"
                        + " Thread.pass until $waiting.all?(&:stop?); $waiting.size.to_s"));
                say("1100th: " + call("t = Thread.new { Thread.current.report_on_exception = false; " + OVERFLOW
                        + " }; t.value"));
                // Ruby code giving a thread of Ruby's an alternate stack of its own through Fiddle.
                say("own alternate stack: " + call("require 'fiddle'; Thread.new { Thread.current.report_on_exception = false;"
                        + " stack = Fiddle::Pointer.malloc(24); room = Fiddle::Pointer.malloc(16384);"
                        + " stack[0, 24] = [room.to_i, 0, 16384].pack('QQQ');"
                        + " Fiddle::Function.new(Fiddle::Handle::DEFAULT['sigaltstack'], [Fiddle::TYPE_VOIDP, Fiddle::TYPE_VOIDP],"
                        + " Fiddle::TYPE_INT).call(stack, nil); " + OVERFLOW + " }.value"));
                say("joined: " + call("$waiting.size.times { $q << 1 }; $waiting.each(&:join).size.to_s"));
                say("usable: " + call("'yes'"));
                say("stop: " + RUBY.stop());
                break;
            }
            case "crash-on-ruby-thread": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                say("reading address 16 on a thread of Ruby's");
                call("require 'fiddle'; Thread.new { Fiddle::Pointer.new(16)[0, 8] }.join");
                say("survived");
                break;
            }
            case "stack-guard": {
                say("start: " + RUBY.start() + ", hello start: " + HELLO.start());
                // The unwritable mapping that ends where Ruby's 64 MiB stack begins.
                say("guard KiB: " + call("maps = File.readlines('/proc/self/maps').map { |l| r, perms = l.split;"
                        + " [*r.split('-').map { |x| x.to_i(16) }, perms] }; low, = maps.find { |a, b, _| b - a == 64 << 20 };"
                        + " a, b, perms = maps.find { |_, b, _| b == low }; perms[1] == '-' ? ((b - a) >> 10).to_s : perms.inspect"));
                say("recursion: " + call("def deep(n) = deep(n + 1); begin; deep(0); rescue SystemStackError; 'overflow'; end"));
                say("c recursion: " + call(DEEP + "; " + OVERFLOW));
                // A collection in each allocation, the handler's included.
                for (int i = 0; i < 2; i++)
                    say("c recursion, collecting: " + call("begin; GC.stress = true; Marshal.dump($deep); 'returned';"
                            + " rescue SystemStackError; 'overflow'; ensure; GC.stress = false; end"));
                say("usable: " + call("GC.start; $deep = nil; 'yes'"));
                say("stop: " + RUBY.stop());
                break;
            }
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    // What a thread started now, a child process and Ruby's timers see of
    // this thread's mask, against the mask before any overflow.
    private static void report(String label, String before) throws Exception {
        say(label + ", this thread: " + same(before, blocked()));
        String[] seen = new String[1];
        Thread later = new Thread(() -> {
            try {
                seen[0] = blocked();
            } catch (IOException e) {
                seen[0] = e.toString();
            }
        });
        later.start();
        later.join();
        say(label + ", a new thread: " + same(before, seen[0]));
        Process child = new ProcessBuilder("sh", "-c", "grep SigBlk /proc/self/status").start();
        String childMask = new String(readAll(child.getInputStream()), StandardCharsets.UTF_8).trim();
        child.waitFor();
        say(label + ", a child: " + childMask.replaceAll("\\s+", " "));
        Process sleeper = new ProcessBuilder("sleep", "30").start();
        sleeper.destroy();
        say(label + ", destroy ends a child: " + sleeper.waitFor(20, TimeUnit.SECONDS));
        say(label + ", timeout: " + call(TIMEOUT));
    }

    private static String same(String expected, String seen) {
        return expected.equals(seen) ? "unchanged" : "was " + expected + ", now " + seen;
    }

    // The calling thread's blocked signals, as the kernel has them.
    static String blocked() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/thread-self/status")))
            if (line.startsWith("SigBlk:")) return line.substring("SigBlk:".length()).trim();
        throw new IllegalStateException("no SigBlk");
    }

    static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        for (int n; (n = in.read(buffer)) > 0; ) all.write(buffer, 0, n);
        return all.toByteArray();
    }

    static String call(String code) {
        try {
            return new String(HELLO.helloJNI(("ruby:" + code).getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
        } catch (RuntimeException e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    static void say(String line) {
        LifecycleScenarios.say(line);
    }
}
