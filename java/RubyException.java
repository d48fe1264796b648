import java.util.List;

/**
 * What the native library throws for a Ruby exception: a
 * {@link sample.vantrel.RubyException}, under the name that code in the
 * unnamed package has always caught.
 */
public class RubyException extends sample.vantrel.RubyException {
    private static final long serialVersionUID = 1L;

    /**
     * A Ruby exception as Ruby reported it.
     *
     * @param rubyClass the name of its Ruby class
     * @param rubyMessage its message
     * @param rubyBacktrace its backtrace, innermost frame first
     */
    public RubyException(String rubyClass, String rubyMessage, List<String> rubyBacktrace) {
        super(rubyClass, rubyMessage, rubyBacktrace);
    }

    // The constructor that the native library calls.
    private RubyException(byte[] rubyClass, byte[] rubyMessage, byte[] rubyBacktrace) {
        super(rubyClass, rubyMessage, rubyBacktrace);
    }
}
