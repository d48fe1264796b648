import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import sample.vantrel.RubyException;
import sample.vantrel.RubyThread;

/**
 * Ruby's own threads while {@link RubyThread} waits for its next call, each
 * program run in a JVM of its own by {@link RubyThreadIdleTest} with the
 * fixture "threads". What a Ruby thread does between calls shows in files
 * it writes, read from Java without a call into Ruby. Written for Java 8.
 */
public final class RubyThreadIdleScenarios {
    // How long a look for a Ruby thread's file lasts: a bound for a loaded
    // machine, never a measure.
    private static final long PATIENCE_MILLIS = 30_000;

    private RubyThreadIdleScenarios() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "ticks":
                ticks(args[1], Paths.get(args[2]));
                break;
            case "raised-while-idle":
                raisedWhileIdle(Paths.get(args[1]));
                break;
            case "wait-by-reflection":
                waitByReflection();
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    // A thread that counts and writes its count: the count moves while no
    // call runs; then the RubyThread ends with the thread still counting,
    // beside one that never leaves the interpreter's lock, ones blocked in
    // Queue#pop and IO.select, and one whose ensure sleeps, then writes.
    private static void ticks(String end, Path dir) throws Exception {
        RubyThread ruby = RubyThread.start();
        say("others: " + eval(ruby, "Thread.new { loop { } }; Thread.new { Queue.new.pop }; "
                + "$pipe = IO.pipe; Thread.new { IO.select([$pipe[0]]) }; "
                + "Thread.new { begin; sleep; ensure; sleep 0.2; File.write('" + dir.resolve("ensured") + "', 'ran'); end }; "
                + "'started'"));
        Path file = dir.resolve("ticks");
        say("ticker: " + eval(ruby, "$ticks = 0; Thread.new { loop { sleep 0.002; $ticks += 1; "
                + "File.write('" + file + ".new', $ticks.to_s); File.rename('" + file + ".new', '" + file + "') } }; "
                + "'started'"));
        long first = awaitCount(file, 0);
        long later = awaitCount(file, first);
        say("ticks moved with no call: " + (first > 0 && later > first));
        say("ticks at the next call, at least those seen: " + (Long.parseLong(eval(ruby, "$ticks.to_s")) >= later));
        if (end.equals("close")) {
            ruby.close();
            say("closed");
        }
        // Otherwise the JVM ends with it running: the shutdown hook stops Ruby.
    }

    // Ruby raises in its main thread while it waits between calls: the next
    // call throws it, once, a raise queued behind it the call after, and
    // then calls run. Each row's file says that what raises ran with no call
    // under way. A raise that no call takes leaves close() as it is.
    private static void raisedWhileIdle(Path dir) throws Exception {
        RubyThread ruby = RubyThread.start();
        String[][] rows = {
            {"Thread.main.raise", "Thread.new { sleep 0.01; Thread.main.raise(IndexError, 'raised while idle'); "
                    + "File.write(MARK, '') }"},
            {"exit in a thread", "exiting = Thread.new { sleep 0.01; exit 3 }; "
                    + "Thread.new { begin; exiting.join; rescue Exception; end; File.write(MARK, '') }"},
            {"a trap handler", "trap('WINCH') { File.write(MARK, ''); raise KeyError, 'raised by a trap' }; "
                    + "Thread.new { sleep 0.01; Process.kill('WINCH', $$) }"},
            {"a trap handler that overflows", "def down(n) = down(n + 1); "
                    + "trap('WINCH') { File.write(MARK, ''); down(0) }; Thread.new { sleep 0.01; Process.kill('WINCH', $$) }"},
            {"children of a thread", "Thread.new { sleep 0.01; system('exit 3'); a = $?.exitstatus; "
                    + "Process.wait(Process.spawn('exit 4')); b = $?.exitstatus; Process.wait(fork { exit!(5) }); "
                    + "File.write(MARK, '') if [a, b, $?.exitstatus] == [3, 4, 5] }"},
            {"GC.compact in a thread", "Thread.new { sleep 0.01; GC.compact; GC.start; File.write(MARK, '') }"},
            {"Thread.main.raise three times", "Thread.new { sleep 0.01; "
                    + "3.times { |i| Thread.main.raise(IndexError, \"raise #{i}\") }; File.write(MARK, '') }"},
        };
        int row = 0;
        for (String[] each : rows) {
            Path mark = dir.resolve("mark" + row++);
            say(each[0] + ": " + eval(ruby, each[1].replace("MARK", "'" + mark + "'") + "; 'set'"));
            say(each[0] + ", ran with no call: " + await(mark));
            // The calls' outcomes up to the first that runs.
            StringBuilder outcomes = new StringBuilder(attempt(ruby, "'ran'"));
            for (int calls = 1; calls < 6 && !outcomes.toString().endsWith("ran"); calls++)
                outcomes.append(" / ").append(attempt(ruby, "'ran'"));
            say(each[0] + ", the calls: " + outcomes);
        }
        // One more that no call takes: close() stops Ruby all the same.
        Path last = dir.resolve("last");
        eval(ruby, rows[0][1].replace("MARK", "'" + last + "'") + "; 'set'");
        say("raised before close: " + await(last));
        ruby.close();
        say("closed");
    }

    // Work that reaches the native wait between calls itself waits there
    // until close(), from another thread, ends it; off the Ruby thread and
    // after close() the wait is refused.
    private static void waitByReflection() throws Exception {
        RubyThread ruby = RubyThread.start();
        Method await = Class.forName("sample.vantrel.RubyIdle").getDeclaredMethod("await");
        await.setAccessible(true);
        say("off the Ruby thread: " + invoked(await));
        Thread closer = new Thread(() -> {
            try {
                Thread.sleep(200);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            ruby.close();
        });
        String[] inWork = {"no answer"};
        Thread caller = new Thread(() -> {
            try {
                inWork[0] = ruby.call(() -> {
                    closer.start();
                    return invoked(await);
                });
            } catch (Exception e) {
                inWork[0] = e.toString();
            }
        });
        caller.start();
        caller.join(PATIENCE_MILLIS);
        closer.join(PATIENCE_MILLIS);
        say("in work: " + inWork[0]);
        say("closed from another thread: " + (closer.getState() == Thread.State.TERMINATED));
        say("after close: " + invoked(await));
        if (caller.isAlive()) System.exit(1);
    }

    private static String invoked(Method method) {
        try {
            return "returned " + method.invoke(null);
        } catch (InvocationTargetException e) {
            return e.getCause().toString();
        } catch (ReflectiveOperationException e) {
            return e.toString();
        }
    }

    private static String eval(RubyThread ruby, String code) {
        return new String(ruby.hello(("ruby:" + code).getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
    }

    private static String attempt(RubyThread ruby, String code) {
        try {
            return eval(ruby, code);
        } catch (RubyException e) {
            return e.getRubyClass() + ": " + e.getRubyMessage();
        }
    }

    private static boolean await(Path file) throws InterruptedException {
        long deadline = System.nanoTime() + PATIENCE_MILLIS * 1_000_000;
        while (!Files.exists(file)) {
            if (System.nanoTime() - deadline > 0) return false;
            Thread.sleep(5);
        }
        return true;
    }

    // The count in the file once it is above than, or than itself when it
    // never gets there.
    private static long awaitCount(Path file, long than) throws Exception {
        long deadline = System.nanoTime() + PATIENCE_MILLIS * 1_000_000;
        for (;;) {
            if (Files.exists(file)) {
                String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8).trim();
                if (!text.isEmpty() && Long.parseLong(text) > than) return Long.parseLong(text);
            }
            if (System.nanoTime() - deadline > 0) return than;
            Thread.sleep(5);
        }
    }

    private static void say(String line) {
        LifecycleScenarios.say(line);
    }
}
