import java.io.File;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;

/**
 * Programs that change process-wide state, each run in a JVM of its own by
 * {@link LifecycleTest}. Each prints what it saw, one fact a line. Written
 * for Java 8, as the library's classes are, so that they run on every JVM
 * the library serves (scripts/matrix.sh).
 */
public final class LifecycleScenarios {
    // Loaded on first use: the reload scenarios load the classes themselves.
    private static final class Bridge {
        static final JNIRubyService RUBY = new JNIRubyService();
        static final JNIHelloService HELLO = new JNIHelloService();
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "restart": {
                say("stop before start: " + Bridge.RUBY.stop());
                say("start: " + Bridge.RUBY.start());
                say("start again: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("answer: " + call("ruby:'still working'"));
                say("stop: " + Bridge.RUBY.stop());
                say("stop again: " + Bridge.RUBY.stop());
                say("hello after stop: " + attempt(() -> Bridge.HELLO.helloJNI(new byte[0])));
                say("restart: " + Bridge.RUBY.start());
                say("hello after restart: " + attempt(() -> Bridge.HELLO.helloJNI(new byte[0])));
                break;
            }
            case "own-soname-then-default": {
                // The first life from args[1], a Ruby library with a soname of
                // its own; the second asks for the run's own choice.
                String chosen = System.getProperty("sample.vantrel.ruby");
                System.setProperty("sample.vantrel.ruby", args[1]);
                say("first start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("ruby: " + call("ruby:RUBY_VERSION"));
                say("stop: " + Bridge.RUBY.stop());
                if (chosen == null) System.clearProperty("sample.vantrel.ruby");
                else System.setProperty("sample.vantrel.ruby", chosen);
                say("second start: " + Bridge.RUBY.start());
                for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                    if (line.contains("/libruby") && line.contains(" r-xp ")) say("mapped: " + line.substring(line.indexOf('/')));
                }
                break;
            }
            case "series": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + attempt(Bridge.HELLO::start));
                say("ruby: " + attempt(() -> call("ruby:RUBY_VERSION")));
                say("interpreter: " + attempt(() -> call("ruby:require 'rbconfig'; RbConfig.ruby")));
                for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                    if (line.contains("/libruby")) {
                        say("library: " + line.substring(line.indexOf('/')));
                        break;
                    }
                }
                sample.vantrel.Vantrel.Running running = sample.vantrel.Vantrel.running();
                say("running: " + (running == null ? "null"
                        : running.version() + " | " + running.series() + " | " + running.library()));
                say("stop: " + Bridge.RUBY.stop());
                say("running after stop: " + sample.vantrel.Vantrel.running());
                break;
            }
            case "refusal": {
                // args[1]: "bridge" (JNIRubyService), "rubythread", "restart" (a
                // start after a stop) or "second-loader" (the jar's classes
                // again, in a class loader of their own). What the JVM's
                // logging received, then what the API says.
                java.util.List<String> logged = logged();
                switch (args[1]) {
                    case "bridge":
                        say("start: " + Bridge.RUBY.start());
                        say("reason: " + sample.vantrel.Vantrel.startFailure());
                        break;
                    case "rubythread":
                        say("start: " + attempt(sample.vantrel.RubyThread::start));
                        break;
                    case "restart":
                        say("first start: " + Bridge.RUBY.start() + ", reason: " + sample.vantrel.Vantrel.startFailure());
                        say("stop: " + Bridge.RUBY.stop());
                        say("start: " + Bridge.RUBY.start());
                        say("reason: " + sample.vantrel.Vantrel.startFailure());
                        break;
                    case "second-loader": {
                        say("first start: " + Bridge.RUBY.start());
                        try (URLClassLoader other = new URLClassLoader(new URL[] {jarOnClassPath()},
                                ClassLoader.getSystemClassLoader().getParent())) {
                            Class<?> type = Class.forName("JNIRubyService", true, other);
                            say("start: " + type.getMethod("start").invoke(type.getConstructor().newInstance()));
                            say("reason: " + Class.forName("sample.vantrel.Vantrel", true, other)
                                    .getMethod("startFailure").invoke(null));
                        }
                        say("first loader's reason: " + sample.vantrel.Vantrel.startFailure());
                        break;
                    }
                    default:
                        throw new IllegalArgumentException(args[1]);
                }
                for (String record : logged) say("logged: " + record);
                break;
            }
            case "load-path": {
                // args[1]: "bridge", or "rubythread" with the builder's
                // folders after it. Which file the service came from, and
                // the load path's head.
                String required = "ruby:$LOADED_FEATURES.grep(/HelloService/).join(',')";
                String head = "ruby:$LOAD_PATH.first(3).join(',')";
                if (args[1].equals("rubythread")) {
                    try (sample.vantrel.RubyThread ruby = sample.vantrel.RubyThread.builder()
                            .loadPath(Arrays.copyOfRange(args, 2, args.length)).start()) {
                        say("hello start: true");
                        say("required: " + new String(ruby.hello(required.getBytes(StandardCharsets.UTF_8)),
                                StandardCharsets.UTF_8));
                        say("load path: " + new String(ruby.hello(head.getBytes(StandardCharsets.UTF_8)),
                                StandardCharsets.UTF_8));
                    } catch (RuntimeException e) {
                        say("hello start: " + e);
                    }
                } else {
                    say("start: " + Bridge.RUBY.start());
                    say("hello start: " + attempt(Bridge.HELLO::start));
                    say("required: " + attempt(() -> call(required)));
                    say("load path: " + attempt(() -> call(head)));
                }
                break;
            }
            case "not-started": {
                say("fail: " + attempt(() -> {
                    Bridge.RUBY.fail();
                    return "returned";
                }));
                for (int round = 0; round < 2; round++) {
                    say("hello stop: " + attempt(Bridge.HELLO::stop));
                    say("hello fail: " + attempt(() -> {
                        Bridge.HELLO.fail();
                        return "returned";
                    }));
                    say("helloJNI: " + attempt(() -> Bridge.HELLO.helloJNI(new byte[1])));
                    say("hello start: " + attempt(Bridge.HELLO::start));
                    if (round == 0) say("start: " + Bridge.RUBY.start());
                }
                break;
            }
            case "hello-start": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + attempt(Bridge.HELLO::start));
                say("helloJNI: " + attempt(() -> Bridge.HELLO.helloJNI(new byte[1])));
                say("stop: " + Bridge.RUBY.stop());
                break;
            }
            case "null-storm": {
                say("start: " + Bridge.RUBY.start());
                say("caught: " + nullStorm());
                Thread.sleep(1500); // -Xcheck:jni looks at the signal handlers meanwhile
                say("stop: " + Bridge.RUBY.stop());
                say("caught after stop: " + nullStorm());
                Thread.sleep(1500);
                break;
            }
            case "idle": {
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("ready");
                Thread.sleep(60_000);
                say("not ended");
                break;
            }
            case "sigint-after-stop": case "sigint-while-started": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                // Ruby's traps on signals the JVM handles stay Ruby's illusion;
                // -Xcheck:jni reports a handler that changed meanwhile.
                say("trapped: " + call("ruby:%w[INT TERM HUP QUIT].each { |s| Signal.trap(s) { } }.size.to_s"));
                if (args[0].equals("sigint-after-stop")) say("stop: " + Bridge.RUBY.stop());
                Runtime.getRuntime().addShutdownHook(new Thread(() -> say("shutdown hook ran")));
                Thread.sleep(1500);
                say("ready");
                Thread.sleep(60_000);
                say("not interrupted");
                break;
            }
            case "thread-then-stop": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("timeout: " + call("ruby:require 'timeout'; Timeout.timeout(5) { Thread.new { 'from a thread' }.value }"));
                say("background: " + call("ruby:$t = Thread.new { loop { sleep 0.01 } }; 'running'"));
                say("hello stop: " + Bridge.HELLO.stop());
                say("stop: " + Bridge.RUBY.stop());
                Thread.sleep(5000);
                say("survived");
                break;
            }
            case "stop-waits-for-threads": {
                // A thread of Ruby's inside libc's sleep, which Ruby can't
                // interrupt; a worker that an at_exit handler joins; a thread
                // that an at_exit handler starts. Each writes a file of its
                // own in args[1] as it ends.
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                String dir = args[1] + "/";
                call("ruby:$q = Queue.new; $worker = Thread.new { $q.pop; File.write('" + dir + "worked', '') };"
                        + " at_exit { $q << 1; $worker.join };"
                        + " at_exit { t = Thread.new { begin; sleep; ensure; File.write('" + dir + "late', ''); end };"
                        // Asleep in its begin, or a kill could come before it.
                        + " Thread.pass until t.stop? }; 'ok'");
                String tid = call("ruby:require 'fiddle'; sleep = Fiddle::Function.new(Fiddle::Handle::DEFAULT['sleep'],"
                        + " [Fiddle::TYPE_INT], Fiddle::TYPE_INT); q = Queue.new; $stuck = Thread.new { begin;"
                        + " q << Thread.current.native_thread_id; sleep.call(6); ensure; File.write('" + dir
                        + "stuck', ''); end }; q.pop.to_s");
                // Inside the sleep (x86_64's clock_nanosleep), not about to enter
                // it; the sleep is long enough to be seen on a loaded machine.
                Path syscall = Paths.get("/proc/self/task/" + tid + "/syscall");
                for (int i = 0; !new String(Files.readAllBytes(syscall), StandardCharsets.UTF_8).startsWith("230 "); i++) {
                    if (i == 500) throw new IllegalStateException("the stuck thread was never seen in its sleep");
                    Thread.sleep(10);
                }
                say("stop: " + Bridge.RUBY.stop());
                for (String file : new String[] {"stuck", "worked", "late"})
                    say(file + " ended before stop returned: " + Files.exists(Paths.get(dir + file)));
                // Ruby 3.1 keeps an ended thread's native thread for reuse for 3 s.
                Path task = Paths.get("/proc/self/task/" + tid);
                for (int i = 0; i < 100 && Files.exists(task); i++) Thread.sleep(100);
                say("stuck thread after stop: " + (Files.exists(task) ? "lives" : "gone"));
                break;
            }
            case "concurrent-start": {
                CyclicBarrier together = new CyclicBarrier(2);
                String[] seen = new String[2];
                Thread[] threads = new Thread[2];
                for (int i = 0; i < 2; i++) {
                    int index = i;
                    threads[i] = new Thread(() -> {
                        try {
                            together.await();
                            seen[index] = attempt(Bridge.RUBY::start);
                            together.await(); // both have tried before the winner stops
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                        if (seen[index].equals("true")) seen[index] += ", then stop: " + Bridge.RUBY.stop();
                    });
                    threads[i].start();
                }
                for (Thread t : threads) t.join();
                Arrays.sort(seen);
                for (String s : seen) say("start: " + s);
                break;
            }
            case "java-signal-handler": {
                say("start: " + Bridge.RUBY.start());
                Class<?> signal = Class.forName("sun.misc.Signal");
                Class<?> handler = Class.forName("sun.misc.SignalHandler");
                Object handle = java.lang.reflect.Proxy.newProxyInstance(handler.getClassLoader(),
                        new Class<?>[] {handler}, (proxy, method, arguments) -> {
                            if (method.getName().equals("handle")) say("handled " + arguments[0]);
                            return null;
                        });
                say("jvm: " + System.getProperty("java.version"));
                // HotSpot 8 keeps SIGUSR1 for itself; SIGALRM then.
                Object chosen = signal.getConstructor(String.class).newInstance("USR1");
                try {
                    signal.getMethod("handle", signal, handler).invoke(null, chosen, handle);
                } catch (InvocationTargetException refused) {
                    say("USR1 refused: " + refused.getCause().getMessage());
                    chosen = signal.getConstructor(String.class).newInstance("ALRM");
                    signal.getMethod("handle", signal, handler).invoke(null, chosen, handle);
                }
                signal.getMethod("raise", signal).invoke(null, chosen);
                Thread.sleep(500);
                say("stop: " + Bridge.RUBY.stop());
                signal.getMethod("raise", signal).invoke(null, chosen);
                Thread.sleep(500);
                say("survived");
                break;
            }
            case "java-process-then-ruby-process": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("java child: " + new ProcessBuilder("sh", "-c", "exit 3").start().waitFor());
                say("ruby system: " + call("ruby:system('true').inspect"));
                say("ruby backticks: " + call("ruby:`echo hi`.chomp"));
                say("stop: " + Bridge.RUBY.stop());
                say("java child after stop: " + new ProcessBuilder("sh", "-c", "exit 4").start().waitFor());
                break;
            }
            case "gc-stress": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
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
                    if (Arrays.equals(reversed, Bridge.HELLO.helloJNI(sent))) exact++;
                }
                say("exact: " + exact);
                say("hello stop: " + Bridge.HELLO.stop());
                break;
            }
            case "memory": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                byte[] payload = new byte[100];
                new Random(1).nextBytes(payload);
                exchange(payload, 200_000);
                long before = residentKiB();
                exchange(payload, 1_000_000);
                long after = residentKiB();
                say("resident growth KiB: " + (after - before));
                break;
            }
            case "out-of-memory": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("larger than the heap: " + attempt(() -> Bridge.HELLO.helloJNI(
                        "ruby:'x' * (256 * 1024 * 1024)".getBytes(StandardCharsets.UTF_8))));
                say("usable: " + call("ruby:'yes'"));
                say("longer than an array: " + attempt(() -> Bridge.HELLO.helloJNI(
                        "ruby:$big = 'y' * (2**31); $big".getBytes(StandardCharsets.UTF_8))));
                say("usable: " + call("ruby:$big = nil; GC.start; 'yes'"));
                break;
            }
            case "c-recursion": {
                // Recursion in C code that never passes a Ruby method call, on
                // each kind of stack Ruby runs on; a Java thread's stack is small.
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                call("ruby:$nested = \"\\x04\\x08\" + \"[\\x06\" * 1_000_000 + \"[\\x00\"; 'ok'");
                call("ruby:$deep = []; 1_000_000.times { $deep = [$deep] }; 'ok'");
                for (String where : new String[] {"%s", "Fiber.new { %s }.resume", "Thread.new { Thread.current.report_on_exception = false; %s }.value"}) {
                    for (String what : new String[] {"Marshal.load($nested)", "$deep.inspect"}) {
                        String code = String.format(where, what);
                        say(code + ": " + attempt(() -> call("ruby:" + code)));
                        say("usable: " + call("ruby:'yes'"));
                    }
                }
                say("null field: " + attempt(() -> nullField(new Box[1])));
                say("java overflow: " + attempt(() -> javaRecursion(0)));
                say("stop: " + Bridge.RUBY.stop());
                say("null field after stop: " + attempt(() -> nullField(new Box[1])));
                break;
            }
            case "compaction": {
                // Ruby's compaction protects the pages it moved objects from
                // and mends stale references in its fault handler.
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("ruby: " + call("ruby:RUBY_VERSION[/\\A\\d+\\.\\d+/]"));
                // First, in a fresh interpreter: pages it moved from are read right after.
                say("first compaction: " + attempt(() -> call("ruby:GC.compact; (GC.stat(:read_barrier_faults) > 0).to_s")));
                say("kept: " + call("ruby:$keep = Array.new(20_000) { |i| \"s#{i}\" * 3 }; $keep.sum(&:size).to_s"));
                for (String code : new String[] {
                        "GC.compact",
                        "GC.verify_compaction_references(toward: :empty, RUBY_VERSION < '3.2' ? :double_heap : :expand_heap => true)",
                        "GC.auto_compact = true; 20.times { Array.new(10_000) { 'x' * 20 }; GC.start }; GC.auto_compact = false"}) {
                    say(code + ": " + attempt(() -> call("ruby:" + code + "; $keep.sum(&:size).to_s")));
                }
                say("moved: " + call("ruby:(GC.stat(:total_moved_objects) > 0).to_s"));
                call("ruby:$deep = []; 1_000_000.times { $deep = [$deep] }; 'ok'");
                say("recursion: " + attempt(() -> call("ruby:$deep.inspect")));
                say("usable: " + call("ruby:'yes'"));
                say("null field: " + attempt(() -> nullField(new Box[1])));
                say("stop: " + Bridge.RUBY.stop());
                break;
            }
            case "owner-ended": {
                // Thread ids are recycled: later threads often get the ended owner's.
                Thread owner = new Thread(() -> say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start()));
                owner.start();
                owner.join();
                int refused = 0;
                for (int i = 0; i < 50; i++) {
                    String[] seen = new String[3];
                    Thread later = new Thread(() -> {
                        seen[0] = attempt(() -> Bridge.HELLO.helloJNI(new byte[1]));
                        seen[1] = attempt(Bridge.RUBY::start);
                        seen[2] = attempt(Bridge.RUBY::stop);
                    });
                    later.start();
                    later.join();
                    for (String s : seen) {
                        if (s.startsWith("java.lang.IllegalStateException: ")) refused++;
                        else say("not refused: " + s);
                    }
                }
                say("refused: " + refused);
                break;
            }
            case "reload-started": case "reload-stopped": {
                Object first = loadFresh("JNIRubyService");
                say("first start: " + invoke(first, "start"));
                if (args[0].equals("reload-stopped")) say("first stop: " + invoke(first, "stop"));
                WeakReference<ClassLoader> gone = new WeakReference<>(first.getClass().getClassLoader());
                first = null;
                Object second = null;
                for (int i = 0; i < 100 && second == null; i++) {
                    System.gc();
                    Thread.sleep(50);
                    if (gone.get() != null) continue;
                    // The JDK unloads the first copy of the library once its loader is collected.
                    try {
                        second = loadFresh("JNIRubyService");
                    } catch (UnsatisfiedLinkError stillLoaded) {
                        // not yet unloaded
                    }
                }
                if (second == null) throw new IllegalStateException("the first class loader was never collected");
                say("second start: " + invoke(second, "start"));
                Object hello = second.getClass().getClassLoader().loadClass("JNIHelloService").getConstructor().newInstance();
                say("second hello start: " + invoke(hello, "start"));
                say("second stop: " + invoke(second, "stop"));
                say("null field: " + attempt(() -> nullField(new Box[1])));
                break;
            }
            case "kernel-signals": {
                say("before: " + kernelSignals());
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("started: " + kernelSignals());
                say("children: " + call("ruby:20.times { system('true'); `true`; Process.wait(spawn('true')) }; 'ok'"));
                say("after children: " + kernelSignals());
                say("exec'd child: " + call("ruby:`grep -E '^Sig(Ign|Blk)' /proc/self/status`.split.join(' ')"));
                // Extension code calling libc's signal itself, on JVM-owned signals.
                say("fiddle: " + call("ruby:require 'fiddle'; f = Fiddle::Function.new(Fiddle::Handle::DEFAULT['signal'],"
                        + " [Fiddle::TYPE_INT, Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP); f.call(2, 1); f.call(15, 1); 'ok'"));
                say("after fiddle: " + kernelSignals());
                // A library that Ruby loads, calling signal and sigaction through its own imports.
                say("loaded code: " + call("ruby:require 'fiddle'; Fiddle::Function.new(Fiddle.dlopen('"
                        + System.getProperty("vantrel.signalCaller") + "')['vantrel_test_ignore_signals'], [],"
                        + " Fiddle::TYPE_INT).call.to_s"));
                say("after loaded code: " + kernelSignals());
                say("traps: " + call("ruby:trap('TERM') { }; trap('INT') { }; 'ok'"));
                say("after traps: " + kernelSignals());
                say("stop: " + Bridge.RUBY.stop());
                say("stopped: " + kernelSignals());
                break;
            }
            case "ruby-trap": {
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("trap: " + call("ruby:$got = []; trap('" + args[1] + "') { $got << 1 }; 'set'"));
                say("ready");
                for (int i = 0; i < 200; i++) {
                    if (call("ruby:$got.size.to_s").equals("1")) {
                        say("ruby got SIG" + args[1]);
                        break;
                    }
                    Thread.sleep(50);
                }
                break;
            }
            case "forked-child-signals": {
                // A child that Ruby forks to run Ruby code: the JVM's
                // threads are not there, and nor may its handlers be.
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                String child = "pid = fork { sleep 0.1 while true }; sleep 0.3; ";
                // A child still there after 5 s is killed, and says so.
                String reap = "t = Time.now; until Process.wait(pid, Process::WNOHANG); "
                        + "Process.kill('KILL', pid) if Time.now - t > 5; sleep 0.05; end; ";
                for (String signal : new String[] {"TERM", "INT", "HUP", "USR2"}) {
                    say(signal + " sent: " + call("ruby:" + child + "Process.kill('" + signal + "', pid); " + reap
                            + "[$?.signaled?, $?.termsig].inspect"));
                }
                say("TERM itself: " + call("ruby:pid = fork { Process.kill('TERM', $$); sleep 10; exit!(0) }; " + reap
                        + "[$?.signaled?, $?.termsig, $?.exitstatus].inspect"));
                say("TERM trapped: " + call("ruby:trap('TERM') { exit!(7) }; " + child + "Process.kill('TERM', pid); " + reap
                        + "[$?.termsig, $?.exitstatus].inspect"));
                say("after: " + call("ruby:'ran'") + ", stop: " + Bridge.RUBY.stop());
                break;
            }
            case "self-kill": {
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                Runtime.getRuntime().addShutdownHook(new Thread(() -> say("shutdown hook ran")));
                say(call("ruby:trap('TERM') { $stdout.puts 'ruby trap ran' }; Process.kill('TERM', Process.pid);"
                        + " sleep 10; 'not ended'"));
                break;
            }
            case "many-children": {
                // More children of Ruby's than it keeps records of, none waited for yet.
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("children: " + call("ruby:started = refused = 0; 4100.times { begin; spawn('true'); started += 1;"
                        + " rescue Errno::EAGAIN, Errno::ENOMEM; refused += 1; end }; reaped = 0;"
                        + " begin; loop { Process.wait; reaped += 1 }; rescue Errno::ECHILD; end;"
                        + " \"#{started + refused} tried, #{reaped == started ? 'every one started' : reaped.to_s + ' of ' + started.to_s} reaped\""));
                say("more: " + call("ruby:Process.wait(spawn('true')) && $?.success?.to_s"));
                break;
            }
            case "wait-any": {
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                int rubyRight = 0;
                int javaRight = 0;
                for (int round = 0; round < 20; round++) {
                    Process java = new ProcessBuilder("sh", "-c", "exit 7").start();
                    // Ruby runs a command line through the shell itself (execl) or a program directly (execv).
                    String spawn = round % 2 == 0 ? "spawn('sleep 0.02; exit 3')" : "spawn('sh', '-c', 'sleep 0.02; exit 3')";
                    String ruby = call("ruby:pid = " + spawn + "; got = Process.wait; [got == pid, $?.exitstatus].inspect");
                    if (ruby.equals("[true, 3]")) rubyRight++;
                    else say("ruby saw " + ruby);
                    if (java.waitFor() == 7) javaRight++;
                    else say("java saw " + java.exitValue());
                }
                say("ruby right: " + rubyRight + ", java right: " + javaRight);
                Process java = new ProcessBuilder("sh", "-c", "sleep 0.3; exit 7").start();
                say("wait2 without children: " + attempt(() -> call("ruby:Process.wait2.inspect")));
                say("waitall without children: " + call("ruby:Process.waitall.inspect"));
                say("java after: " + java.waitFor());
                break;
            }
            case "children-unseen": {
                // Ruby asks for its children to be reaped unseen (args[1]: the way);
                // Java's children end meanwhile, one of them while Ruby reports.
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("ruby: " + call("ruby:require 'rbconfig'; RbConfig.ruby"));
                say("asked: " + call("ruby:require 'children_unseen'; $undo = ChildrenUnseen.ignore('" + args[1] + "'); 'yes'"));
                say("java child: " + new ProcessBuilder("sh", "-c", "exit 3").start().waitFor());
                Process during = new ProcessBuilder("sh", "-c", "sleep 0.2; exit 6").start();
                say("ruby saw: " + call("ruby:ChildrenUnseen.report($undo)"));
                say("java child during: " + during.waitFor());
                say("stop: " + Bridge.RUBY.stop());
                break;
            }
            case "start-window": {
                // Another thread watches the process's stack limit while Ruby starts.
                int[] unlimited = {0};
                boolean[] done = {false};
                Thread watcher = new Thread(() -> {
                    while (!done[0]) {
                        try {
                            for (String line : Files.readAllLines(Paths.get("/proc/self/limits"))) {
                                if (line.startsWith("Max stack size") && line.split("\\s{2,}")[1].equals("unlimited")) {
                                    unlimited[0]++;
                                }
                            }
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                    }
                });
                watcher.start();
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                done[0] = true;
                watcher.join();
                say("unlimited seen: " + unlimited[0]);
                // environ still the process's own array, its first string where the kernel put it.
                say("environ: " + call("ruby:require 'fiddle'; first = Fiddle::Pointer.new(Fiddle::Handle::DEFAULT['environ'])"
                        + ".ptr.ptr.to_i; f = File.read('/proc/self/stat').split(') ').last.split.map(&:to_i);"
                        + " (f[47]...f[48]).cover?(first) ? 'the original' : 'replaced'"));
                say("title: " + call("ruby:$0 = 'renamed'; $0"));
                break;
            }
            case "unflushed": {
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                call("ruby:print 'written by Ruby'; $stderr.print 'and to stderr'; 'ok'");
                System.exit(0);
                break;
            }
            case "crash-in-ruby": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                say("reading address 16");
                call("ruby:require 'fiddle'; Fiddle::Pointer.new(16)[0, 8]");
                say("survived");
                break;
            }
            case "deep-recursion": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                for (String code : new String[] {"def deep(n) = deep(n + 1); deep(0)",
                        "def each_deep = [1].each { each_deep }; each_deep",
                        "a = []; 100_000.times { a = [a] }; a.inspect"}) {
                    say("recursion: " + attempt(() -> call("ruby:" + code)));
                }
                say("usable: " + call("ruby:'yes'"));
                break;
            }
            case "byte-table": {
                say("start: " + Bridge.RUBY.start());
                say("hello start: " + Bridge.HELLO.start());
                byte[] table = new byte[256];
                for (int i = 0; i < table.length; i++) table[i] = (byte) i;
                say("answer unchanged: " + Arrays.equals(table, Bridge.HELLO.helloJNI(table)));
                say("ruby saw: " + call("ruby:(HelloService.instance.last.bytes == (0..255).to_a).to_s"));
                break;
            }
            case "load-only": {
                // What -Xcheck:jni says about loading a library, any library.
                System.load(args[1]);
                break;
            }
            case "gems": {
                // Installed gems, native extensions included, the two ways a
                // user asks for them: RubyGems, or Bundler with the Gemfile
                // here. The gems follow the way, each one of GEM_USES.
                String[] gems = Arrays.copyOfRange(args, 2, args.length);
                String names = String.join(" ", gems);
                StringBuilder natives = new StringBuilder();
                say("start: " + Bridge.RUBY.start() + ", hello start: " + Bridge.HELLO.start());
                say("rubygems at start: " + call("ruby:defined?(Gem).inspect"));
                say("without rubygems: " + call("ruby:begin; require '" + gems[0] + "'; 'loaded'; "
                        + "rescue LoadError => e; e.message; end"));
                call(args[1].equals("bundler") ? "ruby:require 'rubygems'; require 'bundler/setup'; 'ok'"
                        : "ruby:require 'rubygems'; %w[" + names + "].each { |g| gem g }; 'ok'");
                for (String gem : gems) {
                    String[] use = GEM_USES.get(gem);
                    say(gem + ": " + call("ruby:require '" + gem + "'; " + use[0]));
                    natives.append(natives.length() == 0 ? "" : "|").append(use[1]);
                }
                say("native: " + call("ruby:$LOADED_FEATURES.map { |f| File.basename(f) }.grep(/\\A(" + natives
                        + ")\\.so\\z/).sort.join(' ')"));
                say("activated: " + call("ruby:(%w[" + names + "] & Gem.loaded_specs.keys).join(' ')"));
                say("bundler: " + call("ruby:defined?(Bundler) ? 'loaded' : 'not loaded'"));
                say("stop: " + Bridge.RUBY.stop());
                break;
            }
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    // The class from a new loader over the product's jar alone, so that the
    // library is loaded again for it; an instance of it.
    static Object loadFresh(String name) throws Exception {
        URL jar = null;
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            if (entry.endsWith("sample.vantrel.jar")) jar = Paths.get(entry).toUri().toURL();
        }
        URLClassLoader loader = new URLClassLoader(new URL[] {jar}, null);
        Class<?> type = loader.loadClass(name);
        Object instance = type.getConstructor().newInstance();
        return instance;
    }

    static String invoke(Object target, String method) {
        return attempt(() -> {
            try {
                return target.getClass().getMethod(method).invoke(target);
            } catch (InvocationTargetException e) {
                throw e.getCause();
            }
        });
    }

    private static void exchange(byte[] payload, int times) {
        for (int i = 0; i < times; i++) {
            if (Bridge.HELLO.helloJNI(payload).length != payload.length) throw new AssertionError("length");
        }
    }

    // The kernel's view of the process's signals, from /proc/self/status.
    static String kernelSignals() throws Exception {
        StringBuilder view = new StringBuilder();
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("SigIgn:") || line.startsWith("SigCgt:")) view.append(line.replaceAll("\\s+", " ")).append(' ');
        }
        return view.toString().trim();
    }

    private static long residentKiB() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    static final class Box {
        int value;
    }

    // A field read through null faults and the JVM's SIGSEGV handler makes it
    // a NullPointerException; a call on null is often checked without one.
    private static int nullField(Box[] holder) {
        return holder[0].value;
    }

    private static int javaRecursion(int depth) {
        return javaRecursion(depth + 1) + 1;
    }

    private static long nullStorm() {
        long caught = 0;
        Box[] holder = new Box[1];
        for (int i = 0; i < 200_000; i++) {
            try {
                nullField(holder);
            } catch (NullPointerException e) {
                caught++;
            }
            if (i % 50_000 == 0) System.gc();
        }
        return caught;
    }

    // What the gems scenario has Ruby do with each gem (a String), and the
    // native extension that doing it loads.
    private static final Map<String, String[]> GEM_USES = new HashMap<>();
    static {
        GEM_USES.put("msgpack", new String[] {
            "h = {'a' => [1, 2.5, 'x']}; (MessagePack.unpack(MessagePack.pack(h)) == h).to_s", "msgpack"});
        GEM_USES.put("sqlite3", new String[] {
            "SQLite3::Database.new(':memory:').execute('select 6 * 7').first.first.to_s", "sqlite3_native"});
        // The project's own (fixtures/native-gem): the series whose headers
        // built it, the one running, and bytes it read through the String.
        GEM_USES.put("vantrel_ext", new String[] {
            "s = (0..255).to_a.pack('C*') * 40; \"built for #{VantrelExt.built_for} in "
                    + "#{RUBY_VERSION[/\\A\\d+\\.\\d+/]}, sum #{VantrelExt.byte_sum(s) == s.bytes.sum}\"", "vantrel_ext"});
    }

    interface Call {
        Object run() throws Throwable;
    }

    /** The call's result, or the class and message of what it threw. */
    // What the JVM's logging gets under the library's logger name, whichever
    // API the library logs through (System.Logger hands it on to this).
    private static java.util.List<String> logged() {
        java.util.List<String> records = new java.util.concurrent.CopyOnWriteArrayList<>();
        java.util.logging.Logger logger = java.util.logging.Logger.getLogger("sample.vantrel");
        logger.setUseParentHandlers(false);
        logger.addHandler(new java.util.logging.Handler() {
            @Override
            public void publish(java.util.logging.LogRecord record) {
                records.add(record.getLevel() + " " + record.getMessage());
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        });
        held.add(logger);  // a logger held weakly by the LogManager would go, and its handler with it
        return records;
    }

    private static final java.util.List<Object> held = new java.util.ArrayList<>();

    static URL jarOnClassPath() throws Exception {
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            if (entry.endsWith("sample.vantrel.jar")) return new File(entry).toURI().toURL();
        }
        throw new IllegalStateException("no sample.vantrel.jar on the class path");
    }

    static String attempt(Call call) {
        try {
            Object result = call.run();
            return result instanceof byte[] ? "bytes " + ((byte[]) result).length : String.valueOf(result);
        } catch (Throwable e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    private static String call(String text) {
        return new String(Bridge.HELLO.helloJNI(text.getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8);
    }

    // The line and its end in one write: HotSpot 8's println writes them
    // apart, and Ruby's output to the same descriptor can come in between.
    static void say(String line) {
        synchronized (System.out) {
            System.out.print(line + System.lineSeparator());
            System.out.flush();
        }
    }
}
