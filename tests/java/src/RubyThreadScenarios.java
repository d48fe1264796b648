import java.io.File;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.BitSet;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import sample.vantrel.RubyThread;

/**
 * Programs that use {@link RubyThread}, each run in a JVM of its own by
 * {@link RubyThreadTest}, with the fixture "threads" (whose hello answers
 * the count of plain calls and the bytes reversed). Each prints what it saw,
 * one fact a line. Written for Java 8, as {@link LifecycleScenarios} is.
 */
public final class RubyThreadScenarios {
    private RubyThreadScenarios() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "callers":
                callers(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
                break;
            case "errors":
                errors();
                break;
            case "close-queued":
                closeQueued();
                break;
            case "after-close":
                afterClose();
                break;
            case "closed-while-working":
                closedWhileWorking();
                break;
            case "interrupted":
                interrupted(Paths.get(args[1]));
                break;
            case "work-throws":
                workThrows();
                break;
            case "reentry":
                reentry();
                break;
            case "start-refused":
                startRefused(args[1]);
                break;
            case "exit-without-close":
                exitWithoutClose(args[1], Paths.get(args[2]));
                break;
            case "call-running-at-exit":
                callRunningAtExit(args[1], args[2], Paths.get(args[3]));
                break;
            case "shared":
                shared(Paths.get(args[1]));
                break;
            case "web-container":
                webContainer(args[1]);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    // Every caller's payloads are its own (its number, the call's, random
    // bytes of random length); every answer is checked byte for byte, and
    // Ruby's count in it shows the order Ruby took the calls in. A tenth of
    // the calls go through helloAsync, a tenth through call.
    private static void callers(int threads, int calls) throws Exception {
        RubyThread ruby = RubyThread.start();
        JNIHelloService direct = new JNIHelloService();
        BitSet counts = new BitSet();
        AtomicInteger exact = new AtomicInteger();
        AtomicInteger inOrder = new AtomicInteger();
        List<String> wrong = new ArrayList<>();
        CyclicBarrier together = new CyclicBarrier(threads);
        Thread[] callers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            int caller = t;
            callers[t] = new Thread(() -> {
                Random random = new Random(caller);
                int last = 0;
                boolean ordered = true;
                try {
                    together.await();
                    for (int i = 0; i < calls; i++) {
                        byte[] sent = payload(random, caller, i);
                        byte[] answer;
                        if (i % 10 == 0) answer = ruby.helloAsync(sent).get();
                        else if (i % 10 == 5) answer = ruby.call(() -> direct.helloJNI(sent));
                        else answer = ruby.hello(sent);
                        int count = countIn(answer);
                        if (Arrays.equals(answer, expected(count, sent))) {
                            exact.incrementAndGet();
                        } else {
                            synchronized (wrong) {
                                wrong.add("caller " + caller + " call " + i);
                            }
                        }
                        ordered &= count > last;
                        last = count;
                        synchronized (counts) {
                            if (counts.get(count)) wrong.add("count " + count + " twice");
                            counts.set(count);
                        }
                    }
                } catch (Exception e) {
                    synchronized (wrong) {
                        wrong.add("caller " + caller + ": " + e);
                    }
                }
                if (ordered) inOrder.incrementAndGet();
            }, "caller " + t);
            callers[t].start();
        }
        for (Thread t : callers) t.join();
        say("exact: " + exact);
        say("callers in order: " + inOrder);
        say("counts: " + counts.cardinality() + " distinct, from " + counts.nextSetBit(0) + " to " + counts.length());
        for (String w : wrong.subList(0, Math.min(10, wrong.size()))) say("wrong: " + w);
        // One thread's calls without waiting: they run in the order taken.
        List<CompletableFuture<byte[]>> pending = new ArrayList<>();
        List<byte[]> sent = new ArrayList<>();
        Random random = new Random(-1);
        for (int i = 0; i < calls; i++) {
            sent.add(payload(random, threads, i));
            pending.add(ruby.helloAsync(sent.get(i)));
        }
        boolean ordered = true;
        int right = 0;
        for (int i = 0; i < calls; i++) {
            byte[] answer = pending.get(i).get();
            if (Arrays.equals(answer, expected(countIn(answer), sent.get(i)))) right++;
            ordered &= countIn(answer) == counts.length() + i;
        }
        say("async exact: " + right + ", in order: " + ordered);
        ruby.close();
        say("closed");
    }

    private static byte[] payload(Random random, int caller, int call) {
        byte[] bytes = new byte[8 + (call % 100 == 99 ? 70_000 : random.nextInt(300))];
        random.nextBytes(bytes);
        bytes[0] = (byte) (caller >> 8);
        bytes[1] = (byte) caller;
        bytes[2] = (byte) (call >> 24);
        bytes[3] = (byte) (call >> 16);
        bytes[4] = (byte) (call >> 8);
        bytes[5] = (byte) call;
        return bytes;
    }

    // The fixture's answer: the count, big-endian, then the bytes reversed.
    private static byte[] expected(int count, byte[] sent) {
        byte[] answer = new byte[4 + sent.length];
        answer[0] = (byte) (count >> 24);
        answer[1] = (byte) (count >> 16);
        answer[2] = (byte) (count >> 8);
        answer[3] = (byte) count;
        for (int i = 0; i < sent.length; i++) answer[4 + i] = sent[sent.length - 1 - i];
        return answer;
    }

    private static int countIn(byte[] answer) {
        if (answer.length < 4) return -1;
        return (answer[0] & 0xff) << 24 | (answer[1] & 0xff) << 16 | (answer[2] & 0xff) << 8 | (answer[3] & 0xff);
    }

    // What helloJNI (and the service's fail) throws on the Ruby thread itself
    // against what callers on eight other threads get through RubyThread.
    private static void errors() throws Exception {
        RubyThread ruby = RubyThread.start();
        JNIHelloService direct = new JNIHelloService();
        // The JVM's own OutOfMemoryError takes no suppressed exceptions.
        String[][] rows = {
            {"raise", "ruby:raise ArgumentError, 'bad input'", "stack added"},
            {"exit", "ruby:exit 3", "stack added"},
            {"throw", "ruby:throw :nowhere", "stack added"},
            {"not a String", "ruby:42", "stack added"},
            {"null", null, "stack added"},
            {"larger than the heap", "ruby:'x' * (256 * 1024 * 1024)", "none"},
        };
        for (String[] row : rows) {
            byte[] input = row[1] == null ? null : bytes(row[1]);
            String expected = ruby.call(() -> {
                try {
                    return "returned " + text(direct.helloJNI(input));
                } catch (Throwable e) {
                    return describe(e);
                }
            });
            say(row[0] + ": " + expected);
            say(row[0] + " from other threads: " + sameFromThreads(8, expected, row[2].equals("stack added"),
                    () -> ruby.hello(input)));
            say(row[0] + ", usable after: " + text(ruby.hello(bytes("ruby:'yes'"))));
        }
        String expected = ruby.call(() -> {
            try {
                direct.fail();
                return "returned";
            } catch (Throwable e) {
                return describe(e);
            }
        });
        say("fail: " + expected);
        say("fail from other threads: " + sameFromThreads(8, expected, true, () -> {
            ruby.fail();
            return null;
        }));
        // The future of an asynchronous call fails with the very exception.
        ExecutionException failed = null;
        try {
            ruby.helloAsync(bytes("ruby:raise IndexError, 'later'")).get();
        } catch (ExecutionException e) {
            failed = e;
        }
        say("async: " + (failed == null ? "returned" : describe(failed.getCause())));
        ruby.close();
    }

    // What each of n threads saw, five times each, where it differs from expected.
    private static String sameFromThreads(int n, String expected, boolean stackAdded, LifecycleScenarios.Call call) throws Exception {
        List<String> differing = new ArrayList<>();
        Thread[] threads = new Thread[n];
        for (int t = 0; t < n; t++) {
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 5; i++) {
                    String seen;
                    try {
                        Object result = call.run();
                        seen = "returned" + (result == null ? "" : " " + text((byte[]) result));
                    } catch (Throwable e) {
                        seen = describe(e) + calledFrom(e, Thread.currentThread(), stackAdded);
                    }
                    if (!seen.equals(expected)) {
                        synchronized (differing) {
                            differing.add(seen);
                        }
                    }
                }
            }, "caller " + t);
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        return differing.isEmpty() ? "the same" : differing.size() + " differ, such as " + differing.get(0);
    }

    // Class and message; for a RubyException also its Ruby class, message and backtrace.
    private static String describe(Throwable e) {
        String seen = e.getClass().getName() + ": " + e.getMessage();
        if (e instanceof RubyException) {
            RubyException ruby = (RubyException) e;
            seen += " [" + ruby.getRubyClass() + " | " + ruby.getRubyMessage() + " | " + ruby.getRubyBacktrace() + "]";
        }
        return seen;
    }

    // Empty when e carries, once, the stack of the thread that got it (or,
    // where none is expected, none).
    private static String calledFrom(Throwable e, Thread caller, boolean expected) {
        List<Throwable> added = new ArrayList<>();
        for (Throwable s : e.getSuppressed()) {
            if (s.getClass().getName().equals("sample.vantrel.RubyThread$CalledFrom")) added.add(s);
        }
        if (added.size() != (expected ? 1 : 0)) return " (" + added.size() + " callers' stacks)";
        if (!expected) return "";
        Throwable from = added.get(0);
        if (!from.getMessage().equals("handed to RubyThread by thread \"" + caller.getName() + "\"")) {
            return " (called from: " + from.getMessage() + ")";
        }
        boolean here = false;
        for (StackTraceElement frame : from.getStackTrace()) here |= frame.getClassName().startsWith("RubyThreadScenarios");
        return here ? "" : " (no caller's frames)";
    }

    // Twenty calls wait behind work that holds the Ruby thread; close()
    // comes, then one more call; the twenty finish, then the service stops.
    private static void closeQueued() throws Exception {
        RubyThread ruby = RubyThread.start();
        CountDownLatch release = new CountDownLatch(1);
        Thread holder = hold(ruby, release);
        List<Thread> queued = new ArrayList<>();
        AtomicInteger exact = new AtomicInteger();
        for (int i = 0; i < 20; i++) {
            byte[] sent = bytes("queued " + i);
            Thread caller = new Thread(() -> {
                byte[] answer = ruby.hello(sent);
                if (Arrays.equals(answer, expected(countIn(answer), sent))) exact.incrementAndGet();
            });
            caller.start();
            awaitWaiting(caller);
            queued.add(caller);
        }
        AtomicBoolean closed = new AtomicBoolean();
        Thread closer = new Thread(() -> {
            ruby.close();
            closed.set(true);
        });
        closer.start();
        awaitWaiting(closer);
        say("a call after close began: " + attempt(() -> ruby.hello(bytes("late"))));
        say("closed while work ran: " + closed.get());
        release.countDown();
        for (Thread t : queued) t.join();
        closer.join();
        holder.join();
        say("queued calls answered: " + exact);
        say("closed: " + closed.get());
        say("RubyThread threads: " + rubyThreads());
    }

    private static void afterClose() throws Exception {
        RubyThread ruby = RubyThread.start();
        say("answer: " + countIn(ruby.hello(bytes("before"))));
        ruby.close();
        ruby.close();
        say("closed twice");
        List<LifecycleScenarios.Call> calls = everyCall(ruby);
        for (LifecycleScenarios.Call call : calls) say("main: " + attempt(call));
        Thread other = new Thread(() -> {
            for (LifecycleScenarios.Call call : calls) say("other thread: " + attempt(call));
            ruby.close();
            say("other thread closed");
        });
        other.start();
        other.join();
        say("RubyThread threads: " + rubyThreads());
    }

    // hello, fail, call and helloAsync, each once.
    private static List<LifecycleScenarios.Call> everyCall(RubyThread ruby) {
        return Arrays.asList(
                () -> ruby.hello(bytes("after")),
                () -> {
                    ruby.fail();
                    return null;
                },
                () -> ruby.call(() -> "work"),
                () -> ruby.helloAsync(bytes("async")));
    }

    // close() begins on another thread while work holds the Ruby thread and
    // a future waits behind it: the work and the future's stage, both on the
    // Ruby thread, make every call after that.
    private static void closedWhileWorking() throws Exception {
        RubyThread ruby = RubyThread.start();
        CountDownLatch closing = new CountDownLatch(1);
        Thread holder = new Thread(() -> {
            try {
                for (String seen : ruby.call(() -> {
                    closing.await();
                    return attemptAll(everyCall(ruby));
                })) say("work: " + seen);
            } catch (Exception e) {
                say("holder: " + e);
            }
        });
        holder.start();
        awaitWaiting(holder);
        CompletableFuture<List<String>> stage = ruby.helloAsync(bytes("ruby:'taken before close'"))
                .thenApply(taken -> attemptAll(everyCall(ruby)));
        Thread closer = new Thread(ruby::close);
        closer.start();
        awaitWaiting(closer);
        closing.countDown();
        for (String seen : stage.get()) say("stage: " + seen);
        holder.join();
        closer.join();
        say("RubyThread threads: " + rubyThreads());
    }

    private static List<String> attemptAll(List<LifecycleScenarios.Call> calls) {
        List<String> seen = new ArrayList<>();
        for (LifecycleScenarios.Call call : calls) seen.add(attempt(call));
        return seen;
    }

    // A caller interrupted while its call waits, while it runs, and before
    // it is made: each gets its answer and keeps the interrupt.
    private static void interrupted(Path dir) throws Exception {
        RubyThread ruby = RubyThread.start();
        CountDownLatch release = new CountDownLatch(1);
        Thread holder = hold(ruby, release);
        Path go = dir.resolve("go");
        String[][] rows = {
            {"while queued", "ruby:'queued'"},
            {"while running", "ruby:sleep 0.01 until File.exist?('" + go + "'); 'went'"},
        };
        for (String[] row : rows) {
            String[] seen = new String[1];
            Thread caller = new Thread(() -> {
                seen[0] = attempt(() -> text(ruby.hello(bytes(row[1]))))
                        + ", interrupted after: " + Thread.currentThread().isInterrupted();
            });
            caller.start();
            awaitWaiting(caller);
            caller.interrupt();
            Thread.sleep(200); // room for a wrong early return
            say(row[0] + ", returned before its call ran: " + !caller.isAlive());
            if (row[0].equals("while queued")) release.countDown();
            else Files.createFile(go);
            caller.join();
            say(row[0] + ": " + seen[0]);
        }
        holder.join();
        Thread.currentThread().interrupt();
        say("before the call: " + attempt(() -> text(ruby.hello(bytes("ruby:'yes'"))))
                + ", interrupted after: " + Thread.interrupted());
        say("usable: " + text(ruby.hello(bytes("ruby:'yes'"))));
        ruby.close();
    }

    private static final class Thrown {
        static final IOException CHECKED = new IOException("checked");
        static final IllegalArgumentException UNCHECKED = new IllegalArgumentException("unchecked");
        static final AssertionError ERROR = new AssertionError("an error");
    }

    // Work that throws: the caller gets the very object, with its own stack
    // added once, also when the same object is thrown again.
    private static void workThrows() throws Exception {
        RubyThread ruby = RubyThread.start();
        Object[][] rows = {
            {"checked", Thrown.CHECKED},
            {"unchecked", Thrown.UNCHECKED},
            {"error", Thrown.ERROR},
            {"checked again", Thrown.CHECKED},
        };
        for (Object[] row : rows) {
            Throwable thrown = (Throwable) row[1];
            try {
                ruby.call(() -> {
                    if (thrown instanceof Exception) throw (Exception) thrown;
                    throw (Error) thrown;
                });
                say(row[0] + ": returned");
            } catch (Throwable e) {
                say(row[0] + ": same object: " + (e == thrown) + ", " + describe(e) + calledFrom(e, Thread.currentThread(), true));
            }
        }
        say("java overflow: " + attempt(() -> ruby.call(() -> recurse(0))));
        say("null: " + attempt(() -> ruby.call(() -> null)));
        say("interrupting itself: " + attempt(() -> ruby.call(() -> {
            Thread.currentThread().interrupt();
            return "interrupted";
        })));
        say("null work: " + attempt(() -> ruby.call(null)));
        say("usable: " + text(ruby.hello(bytes("ruby:'yes'"))));
        ruby.close();
    }

    private static int recurse(int depth) {
        return recurse(depth + 1) + 1;
    }

    // Work on the Ruby thread that calls back in: run at once, not queued
    // behind itself.
    private static void reentry() throws Exception {
        RubyThread ruby = RubyThread.start();
        Thread[] rubys = new Thread[1];
        say("hello: " + ruby.call(() -> {
            rubys[0] = Thread.currentThread();
            return text(ruby.hello(bytes("ruby:'inner'")));
        }));
        say("nested: " + ruby.call(() -> ruby.call(() -> ruby.call(() -> Thread.currentThread() == rubys[0]))));
        say("fail: " + ruby.call(() -> attempt(() -> {
            ruby.fail();
            return null;
        })));
        say("async done at once: " + ruby.call(() -> {
            CompletableFuture<byte[]> future = ruby.helloAsync(bytes("ruby:'now'"));
            return future.isDone() + " " + text(future.get());
        }));
        // Another thread's call meanwhile waits its turn.
        String[] other = new String[1];
        Thread caller = new Thread(() -> other[0] = text(ruby.hello(bytes("ruby:'other'"))));
        say("with another caller: " + ruby.call(() -> {
            caller.start();
            awaitWaiting(caller);
            return text(ruby.hello(bytes("ruby:'mine'"))) + ", the other still waiting: " + caller.isAlive();
        }));
        caller.join();
        say("the other caller: " + other[0]);
        // Closed from its own thread: the work goes on, then the thread ends.
        say("close from the Ruby thread: " + ruby.call(() -> {
            ruby.close();
            return "closed, then " + attempt(() -> ruby.hello(bytes("ruby:'still inside'")));
        }));
        rubys[0].join();
        say("after: " + attempt(() -> ruby.hello(bytes("after"))));
        say("RubyThread threads: " + rubyThreads());
    }

    private static void startRefused(String how) throws Exception {
        switch (how) {
            case "owned": {
                JNIRubyService mine = new JNIRubyService();
                say("own start: " + mine.start());
                say("start: " + attempt(RubyThread::start));
                say("own hello start: " + new JNIHelloService().start());
                say("own hello: " + text(new JNIHelloService().helloJNI(bytes("ruby:'mine'"))));
                break;
            }
            case "stopped":
                RubyThread.start().close();
                say("start: " + attempt(RubyThread::start));
                break;
            case "service":
                say("start: " + attempt(RubyThread::start));
                say("start again: " + attempt(RubyThread::start));
                break;
            case "library":
            case "exit timeout":
                say("start: " + attempt(RubyThread::start));
                break;
            default:
                throw new IllegalArgumentException(how);
        }
        say("RubyThread threads: " + rubyThreads());
    }

    // Ruby code leaves a file open with the end of its lines still in Ruby's
    // buffer, and an at_exit handler; then the program ends without close().
    private static void exitWithoutClose(String how, Path dir) throws Exception {
        String code = bufferedLinesAndAtExit(dir);
        if (how.equals("owner without stop")) {
            JNIHelloService hello = new JNIHelloService();
            say("start: " + new JNIRubyService().start() + ", hello start: " + hello.start());
            say(text(hello.helloJNI(bytes(code))));
            System.exit(0);
        }
        RubyThread ruby = RubyThread.start();
        say(text(ruby.hello(bytes(code))));
        switch (how) {
            case "return": {
                // A thread of the program's own that ends: nothing else keeps the JVM.
                Thread last = new Thread(() -> say("last call: " + countIn(ruby.hello(bytes("last")))));
                last.start();
                break;
            }
            case "exit":
                System.exit(0);
                break;
            case "exit from the Ruby thread":
                ruby.call(() -> {
                    System.exit(0);
                    return null;
                });
                break;
            default:
                throw new IllegalArgumentException(how);
        }
    }

    private static String bufferedLinesAndAtExit(Path dir) {
        return "ruby:at_exit { File.write('" + dir.resolve("at_exit") + "', 'ran') };"
                + " $f = File.open('" + dir.resolve("lines") + "', 'w'); 10_000.times { |i| $f.write(\"line #{i}\\n\") };"
                + " 'written'";
    }

    // A daemon thread's call runs (for a second, or for ever; then maybe an
    // at_exit handler for ever) when the JVM is made to end, with lines
    // buffered and an at_exit handler as above; its ensure clause writes a
    // file of its own.
    private static void callRunningAtExit(String how, String lasting, Path dir) throws Exception {
        RubyThread ruby = RubyThread.start();
        say(text(ruby.hello(bytes(bufferedLinesAndAtExit(dir)))));
        Path running = dir.resolve("running");
        String code = "ruby:begin; File.write('" + running + "', '');"
                + (lasting.endsWith("then at_exit for ever") ? " at_exit { loop { sleep 0.01 } };" : "")
                + (lasting.equals("for ever") ? " loop { sleep 0.01 }" : " sleep 1")
                + "; ensure; File.write('" + dir.resolve("ensure") + "', 'ran'); end; 'ended'";
        Thread caller = new Thread(() -> say("the call: " + attempt(() -> text(ruby.hello(bytes(code))))));
        caller.setDaemon(true);
        caller.start();
        while (!Files.exists(running)) Thread.sleep(10);
        switch (how) {
            case "exit":
                System.exit(0);
                break;
            case "return":
                break;
            case "signal":
                say("ready");
                Thread.sleep(Long.MAX_VALUE);
                break;
            default:
                throw new IllegalArgumentException(how);
        }
    }

    // Clients that each take the shared RubyThread and close it; the JVM
    // then ends with Ruby running, and the shutdown hook stops it.
    private static void shared(Path dir) throws Exception {
        Set<RubyThread> taken = Collections.synchronizedSet(Collections.newSetFromMap(new IdentityHashMap<>()));
        CyclicBarrier together = new CyclicBarrier(8);
        Thread[] clients = new Thread[8];
        for (int t = 0; t < clients.length; t++) {
            clients[t] = new Thread(() -> {
                try {
                    together.await();
                    RubyThread ruby = RubyThread.shared();
                    taken.add(ruby);
                    ruby.hello(bytes("ruby:'taken'"));
                    ruby.close();
                } catch (Exception e) {
                    say("client: " + e);
                }
            });
            clients[t].start();
        }
        for (Thread client : clients) client.join();
        say("taken by 8 clients at once, closed by each: " + taken.size() + " RubyThread, "
                + rubyThreads() + " thread");
        RubyThread ruby = RubyThread.shared();
        say("the same again: " + taken.contains(ruby));
        say("after the clients' close: " + text(ruby.hello(bytes("ruby:'running'"))));
        say("start beside it: " + attempt(RubyThread::start));
        String code = "ruby:at_exit { File.write('" + dir.resolve("at_exit") + "', 'ran') };"
                + " $f = File.open('" + dir.resolve("lines") + "', 'w'); 10_000.times { |i| $f.write(\"line #{i}\\n\") };"
                + " 'written'";
        say(text(ruby.hello(bytes(code))));
        // A call still to come when main returns: the hook stops Ruby after it.
        Thread last = new Thread(() -> say("last call: " + countIn(RubyThread.shared().hello(bytes("last")))));
        last.start();
    }

    // Two web applications of one container, each its own class loader
    // below the one that holds the library, as a container's shared
    // libraries are: each runs Greeter's main (the shared RubyThread, taken
    // and closed) in a request, with its loader as the thread's context
    // loader. The first is then undeployed: nothing may keep its loader.
    private static void webContainer(String applicationJar) throws Exception {
        URL[] application = {new File(applicationJar).toURI().toURL()};
        ClassLoader container = RubyThreadScenarios.class.getClassLoader();
        URLClassLoader first = new URLClassLoader(application, container);
        URLClassLoader second = new URLClassLoader(application, container);
        request(first);
        request(second);
        say("one Greeter class a loader: " + (first.loadClass(GREETER) != second.loadClass(GREETER)));
        WeakReference<ClassLoader> undeployed = new WeakReference<>(first);
        first.close();
        first = null;
        for (int i = 0; i < 100 && undeployed.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        say("the first application unloaded: " + (undeployed.get() == null));
        request(second);
        second.close();
    }

    private static final String GREETER = "com.example.greeting.Greeter";

    private static void request(ClassLoader application) throws Exception {
        Thread current = Thread.currentThread();
        ClassLoader before = current.getContextClassLoader();
        current.setContextClassLoader(application);
        try {
            Class.forName(GREETER, true, application).getMethod("main", String[].class).invoke(null, (Object) new String[0]);
        } finally {
            current.setContextClassLoader(before);
        }
    }

    // A thread whose work holds the Ruby thread until released; it waits for that work.
    private static Thread hold(RubyThread ruby, CountDownLatch release) throws InterruptedException {
        Thread holder = new Thread(() -> {
            try {
                ruby.call(() -> {
                    release.await();
                    return null;
                });
            } catch (Exception e) {
                say("holder: " + e);
            }
        });
        holder.start();
        awaitWaiting(holder);
        return holder;
    }

    // Until the thread waits (parked, joining) for what it asked for.
    private static void awaitWaiting(Thread thread) throws InterruptedException {
        while (thread.getState() != Thread.State.WAITING) {
            if (!thread.isAlive()) throw new IllegalStateException(thread.getName() + " ended");
            Thread.sleep(1);
        }
    }

    private static long rubyThreads() {
        return Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().equals("RubyThread")).count();
    }

    private static String attempt(LifecycleScenarios.Call call) {
        return LifecycleScenarios.attempt(call);
    }

    private static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    private static String text(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8);
    }

    private static void say(String line) {
        LifecycleScenarios.say(line);
    }
}
