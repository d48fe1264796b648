package sample.vantrel;

import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;

/**
 * How calls pass from their callers' threads to the one thread that runs
 * them, and how each side waits. Callers append their calls to a list that
 * the running thread alone takes from, oldest first: calls that wait are
 * taken one after another without a wait between them, and each caller
 * waits for its own call alone.
 *
 * <p>A parked thread that another wakes costs both several microseconds of
 * processor time, more than a small call. So a waiting thread spins while
 * it expects its wait to be short and parks otherwise, and callers that
 * are awake anyway wake those whose calls have finished: the running thread
 * wakes one only when none is awake, and charges it with the others.
 */
final class Handover {
    // A thread waiting for the next call or for a result spins a while
    // before it parks; a caller whose call already runs spins longer. With
    // one processor, spinning only delays.
    private static final int SPARE_PROCESSORS = processors() - 1;
    private static final long SPIN_NANOS = SPARE_PROCESSORS > 0 ? 20_000 : 0;
    private static final long RUNNING_SPIN_NANOS = SPARE_PROCESSORS > 0 ? 200_000 : 0;
    private static final int MAX_SPINNERS = Math.min(4, SPARE_PROCESSORS);
    // Calls that take longer than this on the whole are waited for parked:
    // a park and its wake-up cost less than spinning through them. After
    // one, the running thread spins long enough for its parked caller to
    // wake and hand over the next, as waking the running thread too would
    // add a second wake-up to every call.
    private static final long LONG_CALL_NANOS = 40_000;
    private static final long AFTER_LONG_SPIN_NANOS = SPARE_PROCESSORS > 0 ? 60_000 : 0;
    // One call in this many is timed, for the mean that callers read.
    private static final int TIMED_EVERY = 16;
    // Avian's Unsafe.unpark holds the Thread in a native local across its
    // monitor's slow path, where a collection may move it, and then aborts
    // the JVM (a contended unpark crashed a third of the runs with eight
    // callers). There, threads wait on monitors of their own instead.
    private static final boolean MONITOR_WAKE = classExists("avian.Machine");

    // How a parked caller and the one who finishes its call settle it: the
    // caller left, or it was woken and charged with waking others.
    private static final int WAITING = 0;
    private static final int LEFT = 1;
    private static final int WAKES_OTHERS = 2;

    /** A thread that parks, and how others wake it. */
    static class Waiter {
        final Thread thread;
        // Monitor waits only: LockSupport keeps its own permit.
        private boolean permit;

        Waiter(Thread thread) {
            this.thread = thread;
        }

        // On the waiting thread; may return early, as LockSupport.park does,
        // also when interrupted, with the flag set.
        final void park() {
            if (!MONITOR_WAKE) {
                LockSupport.park(this);
                return;
            }
            synchronized (this) {
                try {
                    if (!permit) wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                permit = false;
            }
        }

        final void unpark() {
            if (!MONITOR_WAKE) {
                LockSupport.unpark(thread);
                return;
            }
            synchronized (this) {
                permit = true;
                notify();
            }
        }
    }

    /** One call handed over, and its outcome; its caller waits on it. */
    abstract static class Call extends Waiter {
        Object result;
        Throwable thrown;
        private volatile Call next;
        private volatile boolean done;
        // The caller may be parked: whoever finishes the call must see it woken.
        private volatile boolean parked;
        // In the list of finished calls whose callers are to be woken.
        private Call wakeNext;
        // Set when the running thread takes the call: its caller then spins
        // longer. Only a hint, so not volatile.
        private boolean running;
        // WAITING, LEFT or WAKES_OTHERS, under the call's lock: only callers
        // that parked get there.
        private int settled = WAITING;

        Call() {
            super(Thread.currentThread());
        }

        abstract Object run() throws Exception;

        // On the running thread, once the call has run.
        void complete() {
            done = true;
        }

        // True for the first to settle the call, as to.
        final synchronized boolean settle(int to) {
            if (settled != WAITING) return false;
            settled = to;
            return true;
        }
    }

    private final Waiter server;
    private final Call stop;
    // The calls taken: callers append at the tail, the running thread alone
    // takes from the head. Once the tail is stop, nothing more is taken.
    private final AtomicReference<Call> tail;
    private Call head;
    private volatile boolean idle;
    // The running thread's own: the calls counted to time one.
    private int count;
    // A running mean of the calls' time, that callers read to choose
    // between spinning and parking.
    private volatile long meanNanos;
    // Callers awake that wake the finished calls' callers before they leave
    // (spinning, or woken and charged with it), and those finished calls.
    private final AtomicInteger wakers = new AtomicInteger();
    private final AtomicReference<Call> toWake = new AtomicReference<Call>();
    // The running thread waits inside Ruby where it can, so that Ruby's own
    // threads run between calls.
    private final RubyIdle rubyIdle = new RubyIdle();

    /** For calls run by server, first the first; stop is the last call. */
    Handover(Thread server, Call first, Call stop) {
        this.server = new Waiter(server);
        this.stop = stop;
        head = new Call() {
            @Override
            Object run() {
                return null;
            }
        };
        head.next = first;
        tail = new AtomicReference<Call>(first);
    }

    /** Hands the call over; false when stop was handed over before. */
    boolean push(Call call) {
        for (;;) {
            Call last = tail.get();
            if (last == stop) return false;
            if (tail.compareAndSet(last, call)) {
                last.next = call;
                break;
            }
        }
        if (idle && !rubyIdle.unpark()) server.unpark();
        return true;
    }

    /** The first call, before the running thread has taken it. */
    Call first() {
        return head.next;
    }

    /**
     * Hands stop over; true for the one call that did. The wait inside Ruby
     * is woken whether or not the running thread says it is idle: work
     * that reached the native wait itself (by reflection) ends it so.
     */
    boolean pushStop() {
        if (!push(stop)) return false;
        rubyIdle.unpark();
        return true;
    }

    /** Whether stop has been handed over. */
    boolean stopped() {
        return tail.get() == stop;
    }

    /**
     * On the running thread: the next call, in the order handed over. Spins
     * a while, then waits.
     */
    Call next() {
        Call next = head.next;
        if (next == null) {
            long spinUntil = System.nanoTime() + (meanNanos > LONG_CALL_NANOS ? AFTER_LONG_SPIN_NANOS : SPIN_NANOS);
            for (int spins = 1; next == null; spins++) {
                if ((spins & 63) == 0 && System.nanoTime() - spinUntil > 0) break;
                next = head.next;
            }
        }
        if (next == null) {
            do {
                // The flag pairs with push's: each side writes its own, then reads the other's.
                idle = true;
                next = head.next;
                if (next == null) awaitNext();
                next = head.next;
            } while (next == null);
            idle = false;
        }
        head = next;
        next.running = true;
        return next;
    }

    /**
     * The running thread's wait for a call: blocks until one may have been
     * handed over, or returns early. Its only blocking step.
     */
    void awaitNext() {
        if (!rubyIdle.park()) server.park();
        // Work run before may have interrupted the thread: the wait ignores it.
        Thread.interrupted();
    }

    /** On the running thread: runs the call, timing one call in a few. */
    void run(Call call) {
        boolean timed = ++count % TIMED_EVERY == 0;
        long start = timed ? System.nanoTime() : 0;
        try {
            // What Ruby raised in its thread while it waited goes to the next call.
            if (call != stop) rubyIdle.throwRaised();
            call.result = call.run();
        } catch (Throwable e) {
            call.thrown = e;
        }
        if (timed) {
            // Down fast, up slowly: one long call among short ones sets
            // callers parking for a few calls, not for a hundred.
            long took = System.nanoTime() - start;
            long mean = meanNanos;
            meanNanos = mean + (took < mean ? (took - mean) >> 1 : (took - mean) >> 3);
        }
    }

    /**
     * On the running thread, once the call has run: tells its caller, whose
     * wake-up it leaves to callers that are awake where there are any.
     */
    void finish(Call call) {
        call.complete();
        // The flags pair with await's: each side writes its own, then reads the other's.
        if (!call.parked) return;
        Call top;
        do {
            top = toWake.get();
            call.wakeNext = top;
        } while (!toWake.compareAndSet(top, call));
        if (wakers.get() > 0) return;
        // Nobody awake: the first caller that takes the charge wakes the rest.
        for (Call first = toWake.getAndSet(null); first != null; ) {
            wakers.incrementAndGet();
            if (first.settle(WAKES_OTHERS)) {
                first.unpark();
                return;
            }
            wakers.decrementAndGet();
            Call next = first.wakeNext;
            first.wakeNext = null;
            first = next;
        }
    }

    /** On the caller's thread: uninterruptible, the interrupt kept. */
    void await(Call call) {
        boolean interrupted = false;
        boolean parked = false;
        while (!call.done) {
            spin(call);
            if (call.done) break;
            call.parked = parked = true;
            if (!call.done) call.park();
            call.parked = false;
            if (Thread.interrupted()) interrupted = true;
        }
        if (interrupted) Thread.currentThread().interrupt();
        // The next call runs now: its caller spins for it, if woken in time.
        Call next = call.next;
        if (next != null && next.parked) next.unpark();
        // A caller that never parked is never charged with waking others.
        if (parked && !call.settle(LEFT)) {
            wakers.decrementAndGet();
            Call others = call.wakeNext;
            call.wakeNext = null;
            wake(others);
            wakeParked();
        }
    }

    // A while, longer for a call that already runs, a few callers at a time;
    // not at all when calls take long.
    private void spin(Call call) {
        long mean = meanNanos;
        if (mean > LONG_CALL_NANOS) return;
        boolean running = call.running;
        // Queued calls of some length: two callers at most spin for theirs.
        int awake = wakers.get();
        if (!running && (awake >= MAX_SPINNERS || mean > SPIN_NANOS / 4 && awake > 1)) return;
        wakers.incrementAndGet();
        long until = System.nanoTime() + (running ? RUNNING_SPIN_NANOS : SPIN_NANOS);
        for (int spins = 1; !call.done; spins++) {
            if (toWake.get() != null) wakeParked();
            if ((spins & 63) == 0) {
                if (System.nanoTime() - until > 0) break;
                if (!running && call.running) {
                    running = true;
                    until = System.nanoTime() + RUNNING_SPIN_NANOS;
                }
            }
        }
        wakers.decrementAndGet();
        wakeParked();
    }

    private void wakeParked() {
        if (toWake.get() != null) wake(toWake.getAndSet(null));
    }

    // The list of finished calls unlinked as it goes, so that a call kept
    // (the last taken is) keeps none of its callers' objects.
    private static void wake(Call call) {
        while (call != null) {
            Call next = call.wakeNext;
            call.wakeNext = null;
            call.unpark();
            call = next;
        }
    }

    private static boolean classExists(String name) {
        try {
            Class.forName(name, false, Handover.class.getClassLoader());
            return true;
        } catch (ClassNotFoundException | LinkageError absent) {
            return false;
        }
    }

    // Looked up, as Avian's class library lacks it.
    private static int processors() {
        try {
            return (Integer) Runtime.class.getMethod("availableProcessors").invoke(Runtime.getRuntime());
        } catch (Exception missing) {
            return 2;
        }
    }
}
