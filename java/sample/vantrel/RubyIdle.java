package sample.vantrel;

/**
 * The Ruby thread's wait for its next call, made inside Ruby where the
 * series allows: Ruby's own threads then run meanwhile, as they do while
 * plain ruby's main thread blocks. Where it can't (Ruby 1.8, whose green
 * threads run only inside its scheduler on this very thread), the Ruby
 * thread parks in Java instead, holding Ruby as before.
 */
final class RubyIdle {
    // Until the first wait finds that Ruby can't; then for good. Callers read
    // it after handing over their call, the Ruby thread writes it before it
    // looks for one again, so that no wake-up goes to the wrong wait.
    private volatile boolean inRuby = true;
    // What Ruby raised in its thread while it waited, for the next call.
    private Throwable raised;

    /**
     * On the Ruby thread, for a call to arrive; returns early now and then.
     *
     * @return false when the thread must park in Java instead
     */
    boolean park() {
        if (!inRuby) return false;
        try {
            if (!await()) inRuby = false;
        } catch (RubyException e) {
            if (raised == null) raised = e;
        } catch (RuntimeException | LinkageError e) {
            // Not Ruby's thread, or a library without this native: as 1.8.
            inRuby = false;
        }
        return true;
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

    /** On the Ruby thread, before it runs a call: throws what Ruby raised while it waited, once. */
    void throwRaised() {
        Throwable thrown = raised;
        if (thrown == null) return;
        raised = null;
        throw RubyIdle.<RuntimeException>unchecked(thrown);
    }

    // Releases the interpreter to Ruby's threads until wake() or an
    // interrupt of Ruby's for this thread, whose trap handlers and thread
    // switches run here; false, at once, where the series can't.
    private static native boolean await();

    // Never enters Ruby; a wake-up before the wait is kept for it.
    private static native void wake();

    @SuppressWarnings("unchecked")
    private static <E extends Throwable> E unchecked(Throwable thrown) throws E {
        throw (E) thrown;
    }
}
