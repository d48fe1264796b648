package sample.vantrel;

import java.security.AccessController;
import java.security.PrivilegedAction;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;

/**
 * A thread of its own that runs Ruby and takes calls from any Java thread.
 *
 * <p>{@link #start()} starts the thread and, on it, Ruby ({@code JNIRubyService})
 * and the service ({@code JNIHelloService}). Every call is then run on that thread, one at
 * a time, in the order taken; the calls of one Java thread never overtake
 * each other. What a call throws reaches its caller unchanged (the same
 * object), with the caller's stack added to it as a suppressed exception.
 * Work that runs on the Ruby thread and calls back in runs at once, until
 * {@link #close()} has begun.
 *
 * <p>A caller interrupted while it waits goes on waiting for its call, which
 * is never disturbed, and returns as usual with its interrupt flag set.
 *
 * <p>The thread is a daemon: it never keeps the JVM alive. When the JVM shuts
 * down without {@link #close()}, a shutdown hook stops Ruby on its thread
 * after the calls already taken, so that Ruby's {@code at_exit} handlers run
 * and what it still buffers for its files is written. The hook waits for
 * that at most as many milliseconds as the system property
 * {@code sample.vantrel.exitTimeout} says (5000 when unset); then the JVM
 * ends with Ruby still running, which is told nothing.
 *
 * <p>Ruby starts once a process: code that can't know whether other code
 * uses Ruby too (a test class, a web application) takes {@link #shared()},
 * which every such client shares and none stops.
 */
public final class RubyThread implements AutoCloseable {
    // A lambda that captures a RubyThread links this class, with helloAsync's type.
    static {
        LinkedWithout.link(RubyThread.class, "java.util.concurrent.CompletableFuture");
    }

    // What start() knows of earlier RubyThreads in this JVM, to say why
    // Ruby can't start.
    private static final Object STARTS = new Object();
    private static RubyThread open;
    private static boolean stoppedBefore;
    private static final Object SHARED = new Object();
    private static RubyThread sharedThread;

    // How long the JVM's exit waits for the Ruby thread, in milliseconds.
    private static final String EXIT_TIMEOUT = "sample.vantrel.exitTimeout";
    private static final long DEFAULT_EXIT_TIMEOUT = 5000;
    private static final long FOREVER = Long.MAX_VALUE;

    private final Thread thread;
    private final Handover handover;
    private final Thread atExit;
    private final long exitTimeout;
    // Folders first on Ruby's load path, ahead of sample.vantrel.loadPath's.
    private final String[] loadPath;
    // Made on the Ruby thread, whose first use loads the native library.
    private NativeService ruby;
    private NativeService.Hello service;
    // shared()'s: close() leaves it running.
    private boolean shared;
    private final Stop stop = new Stop();

    private final class Start extends Handover.Call {
        @Override
        Object run() {
            boolean started;
            try {
                ruby = natives("JNIRubyService", NativeService.class);
                service = natives("JNIHelloService", NativeService.Hello.class);
                started = ruby.start();
            } catch (LinkageError e) {
                throw new IllegalStateException("Ruby can't be started: " + e, e);
            } catch (IllegalStateException e) {
                throw new IllegalStateException("Ruby can't be started on a thread of its own: it is started already, "
                        + "on another Java thread, to which it belongs" + (openElsewhere() ? " (a RubyThread's)" : ""), e);
            }
            if (!started) throw new IllegalStateException(whyNotStarted(NativeReport.lastStartFailure()));
            try {
                if (loadPath.length > 0) NativeReport.putFirstOnLoadPath(loadPath);
                service.start();
            } catch (Throwable e) {
                try {
                    stopRuby();
                } catch (Throwable alsoFailed) {
                    e.addSuppressed(alsoFailed);
                }
                throw e;
            }
            return null;
        }
    }

    private final class Stop extends Handover.Call {
        @Override
        Object run() {
            try {
                service.stop();
            } finally {
                stopRuby();
            }
            return null;
        }
    }

    private final class Hello extends Handover.Call {
        private final byte[] bytes;

        Hello(byte[] bytes) {
            this.bytes = bytes;
        }

        @Override
        Object run() {
            return service.helloJNI(bytes);
        }
    }

    private final class Fail extends Handover.Call {
        @Override
        Object run() {
            service.fail();
            return null;
        }
    }

    private static final class Work<T> extends Handover.Call {
        private final Callable<T> work;

        Work(Callable<T> work) {
            this.work = work;
        }

        @Override
        Object run() throws Exception {
            return work.call();
        }
    }

    /**
     * The caller's stack, added to what a call threw on the Ruby thread.
     * Named for where it shows in a stack trace.
     */
    private static final class CalledFrom extends Exception {
        private static final long serialVersionUID = 1L;

        CalledFrom(Thread ruby) {
            super("handed to " + ruby.getName() + " by thread \"" + Thread.currentThread().getName() + "\"");
        }
    }

    private RubyThread(long exitTimeout) {
        this(exitTimeout, new String[0]);
    }

    private RubyThread(long exitTimeout, String[] loadPath) {
        this.exitTimeout = exitTimeout;
        this.loadPath = loadPath;
        thread = new Thread(new Runnable() {
            @Override
            public void run() {
                serve();
            }
        }, "RubyThread");
        thread.setDaemon(true);
        handover = new Handover(thread, new Start(), stop);
        atExit = new Thread(new Runnable() {
            @Override
            public void run() {
                stopAtExit();
            }
        }, "RubyThread at exit");
    }

    /**
     * Starts a thread of its own and, on it, Ruby and the service; returns
     * once both have started. No thread is left behind when it throws.
     *
     * @return the RubyThread, which {@link #close()} stops
     * @throws IllegalStateException when Ruby can't be started, saying why as
     *     far as this library knows
     * @throws IllegalArgumentException when the system property
     *     {@code sample.vantrel.exitTimeout} is no number of milliseconds
     * @throws RubyException what the service's {@code start} raised; Ruby is
     *     stopped again
     */
    public static RubyThread start() {
        return start(new RubyThread(exitTimeout()));
    }

    /**
     * Options for a RubyThread of its own, which {@link Builder#start()}
     * starts as {@link #start()} does.
     *
     * @return a builder with no options set
     */
    public static Builder builder() {
        return new Builder();
    }

    /** Options for {@link RubyThread#start()}; not for use by several threads at once. */
    public static final class Builder {
        private String[] loadPath = new String[0];

        private Builder() {}

        /**
         * Folders that go first on Ruby's load path, in this order, ahead of
         * those of the system property {@code sample.vantrel.loadPath} and of
         * {@code RUBYLIB}, before the service's script is required.
         *
         * @param folders the folders, each a path
         * @return this builder
         * @throws IllegalArgumentException for a null or empty folder, or one with a line break
         */
        public Builder loadPath(String... folders) {
            String[] copy = folders.clone();
            for (String folder : copy) {
                if (folder == null || folder.isEmpty() || folder.indexOf('\n') >= 0)
                    throw new IllegalArgumentException("a load path folder is null, empty or has a line break: \""
                            + folder + "\"");
            }
            loadPath = copy;
            return this;
        }

        /**
         * Starts a RubyThread with these options; as {@link RubyThread#start()}.
         *
         * @return the RubyThread, which {@link RubyThread#close()} stops
         * @throws IllegalStateException when Ruby can't be started, saying why
         * @throws IllegalArgumentException when the system property
         *     {@code sample.vantrel.exitTimeout} is no number of milliseconds
         * @throws RubyException what the service's {@code start} raised; Ruby is
         *     stopped again
         */
        public RubyThread start() {
            return RubyThread.start(new RubyThread(exitTimeout(), loadPath));
        }
    }

    /**
     * The process's shared RubyThread, started by the first call: every
     * caller gets the same one, and its {@link #close()} leaves Ruby running,
     * so that any number of clients (test classes in one JVM, web
     * applications in one container) each take it and let it go. Ruby stops
     * when the JVM shuts down, once, after the calls already taken. Its
     * thread holds no caller's context class loader, so an application that
     * took it can still be unloaded.
     *
     * <p>Ruby belongs to one RubyThread a process: while one of
     * {@link #start()}'s runs, this throws, and the other way round. Clients
     * in several class loaders share it when this library's jar is loaded
     * once, by a loader they all have as parent (a container's shared
     * libraries, not each application's own).
     *
     * @return the shared RubyThread, started
     * @throws IllegalStateException when it is not started and Ruby can't be
     *     started, saying why as far as this library knows
     * @throws IllegalArgumentException when it is not started and the system
     *     property {@code sample.vantrel.exitTimeout} is no number of
     *     milliseconds
     * @throws RubyException what the service's {@code start} raised; Ruby is
     *     stopped again
     */
    public static RubyThread shared() {
        synchronized (SHARED) {
            if (sharedThread != null) return sharedThread;
            long exitTimeout = exitTimeout();
            // Made with this class's privileges alone: a new thread keeps the
            // access context of its maker's callers, whose classes would
            // then never be unloaded.
            RubyThread made = AccessController.doPrivileged(new PrivilegedAction<RubyThread>() {
                @Override
                public RubyThread run() {
                    return new RubyThread(exitTimeout);
                }
            });
            ClassLoader own = RubyThread.class.getClassLoader();
            made.thread.setContextClassLoader(own);
            made.atExit.setContextClassLoader(own);
            start(made);
            made.shared = true;
            sharedThread = made;
            return made;
        }
    }

    private static RubyThread start(RubyThread started) {
        Handover.Call first = started.handover.first();
        started.thread.start();
        started.handover.await(first);
        if (first.thrown != null) {
            joinUninterruptibly(started.thread, FOREVER);
            throw started.rethrow(first.thrown);
        }
        // Never removed (Avian's class library can't): once closed, it finds
        // nothing to do.
        try {
            Runtime.getRuntime().addShutdownHook(started.atExit);
        } catch (IllegalStateException shuttingDown) {
            started.close();
            throw shuttingDown;
        }
        synchronized (STARTS) {
            open = started;
        }
        return started;
    }

    /**
     * Runs the service's {@code hello} on the Ruby thread
     * ({@code JNIHelloService.helloJNI}) and returns its result, or throws
     * what it threw. The array is read while the call runs.
     *
     * @param bytes what the service's {@code hello} gets as a Ruby String
     * @return the bytes of the String that it answers
     * @throws RubyException what the service raised
     * @throws NullPointerException when bytes is null
     * @throws IllegalStateException after {@link #close()}
     */
    public byte[] hello(byte[] bytes) {
        if (onRubyThread()) return service.helloJNI(bytes);
        return (byte[]) hand(new Hello(bytes));
    }

    /**
     * Runs the service's {@code fail} on the Ruby thread, and throws what it
     * threw.
     *
     * @throws RubyException what the service raised
     * @throws IllegalStateException after {@link #close()}
     */
    public void fail() {
        if (onRubyThread()) {
            service.fail();
        } else {
            hand(new Fail());
        }
    }

    /**
     * Runs work on the Ruby thread, where it may call this RubyThread (which
     * runs those calls at once) or, from the unnamed package,
     * {@code JNIHelloService} and {@code JNIRubyService} themselves, and
     * returns its result or throws what it threw.
     *
     * @param <T> what the work returns
     * @param work what to run on the Ruby thread
     * @return what the work returned
     * @throws Exception what the work threw
     * @throws IllegalStateException after {@link #close()}
     */
    @SuppressWarnings("unchecked")
    public <T> T call(Callable<T> work) throws Exception {
        if (work == null) throw new NullPointerException("work is null");
        if (onRubyThread()) return work.call();
        return (T) hand(new Work<T>(work));
    }

    /**
     * As {@link #hello(byte[])}, without waiting: the future completes on the
     * Ruby thread, where stages added to it without an executor then run.
     * Leave the array alone until then.
     *
     * @param bytes what the service's {@code hello} gets as a Ruby String
     * @return the bytes of the String that it answers, or what it threw
     * @throws IllegalStateException after {@link #close()}
     * @throws UnsupportedOperationException in a JVM whose class library has
     *     no {@code CompletableFuture}
     */
    public CompletableFuture<byte[]> helloAsync(byte[] bytes) {
        Async call;
        try {
            call = new Async(this, bytes);
        } catch (NoClassDefFoundError e) {
            throw new UnsupportedOperationException("helloAsync needs java.util.concurrent.CompletableFuture, "
                    + "which this JVM's class library lacks: call hello from a thread of your own", e);
        }
        if (onRubyThread()) {
            call.runHere();
        } else {
            take(call);
        }
        return call.future;
    }

    // Alone in naming CompletableFuture, so that a class library without it
    // still loads and runs the rest.
    private static final class Async extends Handover.Call {
        private final RubyThread owner;
        private final byte[] bytes;
        final CompletableFuture<byte[]> future = new CompletableFuture<byte[]>();

        Async(RubyThread owner, byte[] bytes) {
            this.owner = owner;
            this.bytes = bytes;
        }

        @Override
        Object run() {
            return owner.service.helloJNI(bytes);
        }

        void runHere() {
            try {
                result = run();
            } catch (Throwable e) {
                thrown = e;
            }
            complete();
        }

        @Override
        void complete() {
            if (thrown == null) {
                future.complete((byte[]) result);
            } else {
                future.completeExceptionally(thrown);
            }
        }
    }

    /**
     * Lets the calls already taken finish, then stops the service and Ruby on
     * the Ruby thread and ends that thread; later calls throw
     * {@link IllegalStateException}. Does nothing when closed already. Called
     * on the Ruby thread, it returns at once and the thread ends after the
     * work it runs. The {@link #shared()} one's does nothing.
     *
     * @throws RubyException what the service's {@code stop} raised (Ruby is
     *     stopped all the same)
     */
    @Override
    public void close() {
        if (shared) return;
        boolean stopped = handover.pushStop();
        if (Thread.currentThread() == thread) return;
        joinUninterruptibly(thread, FOREVER);
        if (stopped && stop.thrown != null) throw rethrow(stop.thrown);
    }

    @Override
    public String toString() {
        return "RubyThread[" + (thread.isAlive() ? "running" : "ended") + "]";
    }

    private Object hand(Handover.Call call) {
        take(call);
        handover.await(call);
        Object result = call.result;
        call.result = null;
        if (call.thrown != null) throw rethrow(call.thrown);
        return result;
    }

    // Work on the Ruby thread runs its calls at once, never after close()
    // has begun, as on any other thread.
    private boolean onRubyThread() {
        if (Thread.currentThread() != thread) return false;
        if (handover.stopped()) throw closed();
        return true;
    }

    private static IllegalStateException closed() {
        return new IllegalStateException("this RubyThread is closed");
    }

    private void take(Handover.Call call) {
        if (!handover.push(call)) throw closed();
    }

    // The Ruby thread: Start, the calls, Stop. A failed start ends it.
    private void serve() {
        for (;;) {
            Handover.Call call = handover.next();
            handover.run(call);
            // Work may have interrupted this thread; the next wait must not see it.
            Thread.interrupted();
            boolean last = call == stop || (call instanceof Start && call.thrown != null);
            handover.finish(call);
            if (last) return;
        }
    }

    private void stopRuby() {
        synchronized (STARTS) {
            try {
                ruby.stop();
            } finally {
                stoppedBefore = true;
                if (open == this) open = null;
            }
        }
    }

    private void stopAtExit() {
        // System.exit called by work on the Ruby thread waits there for the
        // hooks: Ruby can't be stopped on its thread then.
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getClassName().equals("java.lang.Shutdown")) return;
        }
        handover.pushStop();
        // A call that never ends must not keep the JVM: it ends under Ruby,
        // which is told nothing.
        if (!joinUninterruptibly(thread, exitTimeout)) {
            System.err.println("RubyThread: the JVM ends with Ruby still running, " + exitTimeout
                    + " ms after its shutdown began (" + EXIT_TIMEOUT + ")");
        }
    }

    // Read at start, where a wrong value can be refused to the caller.
    private static long exitTimeout() {
        String value = System.getProperty(EXIT_TIMEOUT);
        if (value == null || value.trim().length() == 0) return DEFAULT_EXIT_TIMEOUT;
        try {
            long millis = Long.parseLong(value.trim());
            if (millis >= 0) return millis;
        } catch (NumberFormatException notANumber) {
            // refused below
        }
        throw new IllegalArgumentException(EXIT_TIMEOUT + " is \"" + value
                + "\": it must be how many milliseconds the JVM's exit waits for Ruby, 0 or more");
    }

    private static boolean openElsewhere() {
        synchronized (STARTS) {
            return open != null;
        }
    }

    // The library's one reason, on the thread whose start it refused.
    private static String whyNotStarted(String reason) {
        synchronized (STARTS) {
            if (stoppedBefore) return "Ruby can't be started again: a RubyThread stopped it in this JVM: " + reason;
        }
        return "Ruby can't be started: " + reason;
    }

    // True when the thread ended within the time; FOREVER waits untimed.
    private static boolean joinUninterruptibly(Thread thread, long millis) {
        long deadline = System.nanoTime() + Math.min(millis, Long.MAX_VALUE / 2_000_000) * 1_000_000;
        boolean interrupted = false;
        for (long left; thread.isAlive() && (left = deadline - System.nanoTime()) > 0; ) {
            try {
                if (millis == FOREVER) {
                    thread.join();
                } else {
                    thread.join(left / 1_000_000 + 1);
                }
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        return !thread.isAlive();
    }

    // The very object that was thrown on the Ruby thread, with the stack of
    // the thread that gets it added once: where the class library can't
    // list what an exception holds (Avian's), never, since work may throw
    // the same object again and again.
    private RuntimeException rethrow(Throwable thrown) {
        Object held = invoke(thrown, "getSuppressed");
        if (held instanceof Throwable[]) {
            boolean added = false;
            for (Throwable suppressed : (Throwable[]) held) added |= suppressed instanceof CalledFrom;
            if (!added) thrown.addSuppressed(new CalledFrom(thread));
        }
        throw RubyThread.<RuntimeException>unchecked(thrown);
    }

    // JNIRubyService and JNIHelloService: the unnamed package, which the
    // natives' exported names are bound to, can't be named from this one.
    private static <T> T natives(String name, Class<T> type) {
        try {
            return type.cast(Class.forName(name, true, RubyThread.class.getClassLoader()).getConstructor().newInstance());
        } catch (Exception e) {  // Avian's class library has no ReflectiveOperationException
            NoClassDefFoundError missing = new NoClassDefFoundError(name + " as " + type.getName() + ": " + e);
            missing.initCause(e);
            throw missing;
        }
    }

    // A public method without arguments that some class libraries lack
    // (Avian's): its result, or null where it is missing.
    private static Object invoke(Object target, String method) {
        try {
            return target.getClass().getMethod(method).invoke(target);
        } catch (Exception missing) {
            return null;
        }
    }

    @SuppressWarnings("unchecked")
    private static <E extends Throwable> E unchecked(Throwable thrown) throws E {
        throw (E) thrown;
    }
}
