package sample.vantrel;

import java.util.ArrayList;

/**
 * The Ruby thread's wait for its next call, made inside Ruby: Ruby's own
 * threads run meanwhile, as they do while plain ruby's main thread blocks
 * (on 1.8, whose green threads run only inside its scheduler on this very
 * thread, it waits there). Where the native can't be had, the Ruby thread
 * parks in Java instead, holding Ruby.
 */
final class RubyIdle {
    // Until a wait finds the native missing; then for good. Callers read
    // it after handing over their call, the Ruby thread writes it before it
    // looks for one again, so that no wake-up goes to the wrong wait.
    private volatile boolean inRuby = true;
    // What Ruby raised in its thread while it waited, oldest first, one for
    // each next call: Ruby raises what Thread#raise queued one per wait,
    // as plain ruby's main thread meets them one per check.
    private final ArrayList<Throwable> raised = new ArrayList<Throwable>();
    private static final int MOST_QUEUED = 64;

    /**
     * On the Ruby thread, for a call to arrive; returns early now and then.
     *
     * @return false when the thread must park in Java instead
     */
    boolean park() {
        if (!inRuby) return false;
        try {
            await();
        } catch (RubyException e) {
            raised.add(e);
            takeQueued();
        } catch (RuntimeException | LinkageError e) {
            // Not Ruby's thread, or a library without this native.
            inRuby = false;
        }
        return true;
    }

    // Ruby raises the rest that Thread#raise queued only as the thread
    // next blocks, which a call from Java may never do: they are taken now,
    // each by a wait that a wake-up ends at once. Bounded, for a thread
    // that raises without end.
    private void takeQueued() {
        for (int taken = 0; taken < MOST_QUEUED; taken++) {
            wake();
            try {
                await();
                return;
            } catch (RubyException e) {
                raised.add(e);
            }
        }
    }

    /**
     * From the thread that handed over a call.
     *
     * @return false when the Ruby thread may be parked in Java
     */
    boolean unpark() {
        if (!inRuby) return false;
        wake();
        return inRuby;
    }

    /** On the Ruby thread, before it runs a call: throws the oldest that Ruby raised while it waited, once. */
    void throwRaised() {
        if (raised.isEmpty()) return;
        throw RubyIdle.<RuntimeException>unchecked(raised.remove(0));
    }

    // Leaves the interpreter to Ruby's threads until wake() or an interrupt
    // of Ruby's for this thread, whose trap handlers and raises run here.
    private static native void await();

    // Never enters Ruby; a wake-up before the wait is kept for it.
    private static native void wake();

    @SuppressWarnings("unchecked")
    private static <E extends Throwable> E unchecked(Throwable thrown) throws E {
        throw (E) thrown;
    }
}
