/**
 * Brings the Ruby interpreter embedded in this JVM up and down.
 *
 * <p>The interpreter belongs to the thread that started it: every later call
 * of this class or of {@link JNIHelloService} must come from that thread, or
 * it throws {@link IllegalStateException}. A stopped interpreter is never
 * started again: on Linux a {@link #start()} after {@link #stop()} returns
 * false.
 *
 * <p>For code in the unnamed package; applications use
 * {@link sample.vantrel.RubyThread}.
 */
public class JNIRubyService implements sample.vantrel.NativeService {
    static {
        VantrelLibrary.load();
    }

    /**
     * Loads and initialises the interpreter: the library that the system
     * property {@code sample.vantrel.ruby} names (a path, or a file name for
     * the system's search), or else the newest Ruby series installed that
     * the library reads. Returns false, with nothing changed, when the
     * interpreter library can't be loaded, is of no series the library
     * reads, lacks an entry point, or a stopped interpreter is still mapped,
     * whichever file it came from, or another copy of the library starts
     * Ruby (each with one line on standard error saying why, the same
     * reason from {@code sample.vantrel.Vantrel.startFailure()} on this
     * thread, and logged under the name {@code sample.vantrel}); true when
     * started (also when it was started already on this thread). The
     * folders that the system property {@code sample.vantrel.loadPath}
     * lists go first on Ruby's load path when it starts.
     */
    @Override
    public native boolean start();

    /**
     * Ends Ruby's threads, waiting for each as plain ruby does at exit (also
     * for one inside a C call that Ruby can't interrupt), then finalises the
     * interpreter and releases its library. Returns false when it was not
     * started, or when the library could not be released.
     */
    @Override
    public native boolean stop();

    /** Does nothing; never reaches the interpreter. */
    @Override
    public native void fail();
}
