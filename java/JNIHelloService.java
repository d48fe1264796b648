/**
 * Drives the Ruby object {@code HelloService.instance} from the script
 * {@code HelloService.rb}, which the interpreter finds on its load path
 * (RUBYLIB's entries, then the Ruby installation's own, and last the
 * working directory).
 *
 * <p>Needs {@link JNIRubyService#start()} first, on the same thread. A Ruby
 * exception arrives as {@link RubyException}; a call in the wrong state or
 * from another thread as {@link IllegalStateException}.
 *
 * <p>For code in the unnamed package; applications use
 * {@link sample.vantrel.RubyThread}.
 */
public class JNIHelloService implements sample.vantrel.NativeService.Hello {
    static {
        VantrelLibrary.load();
    }

    /** Requires the script, takes the service object and calls its start. */
    @Override
    public native boolean start();

    /** Calls the service's stop and releases it, even when stop raises. */
    @Override
    public native boolean stop();

    /** Calls the service's fail. */
    @Override
    public native void fail();

    /**
     * Hands the bytes to the service's hello as a Ruby String, byte for byte,
     * and returns the bytes of the String it gives back.
     *
     * @throws NullPointerException when bytes is null
     * @throws OutOfMemoryError when the result does not fit in memory or in a Java array
     */
    @Override
    public native byte[] helloJNI(byte[] bytes);
}
