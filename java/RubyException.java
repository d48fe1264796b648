import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * A Ruby exception raised by Ruby code that Java called. Its message is
 * {@code "<Ruby class>: <message>"}; its stack trace starts with the Ruby
 * frames, then the Java frames of the call.
 */
public class RubyException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String rubyClass;
    private final String rubyMessage;
    private final List<String> rubyBacktrace;

    public RubyException(String rubyClass, String rubyMessage, List<String> rubyBacktrace) {
        super(rubyClass + ": " + rubyMessage);
        this.rubyClass = rubyClass;
        this.rubyMessage = rubyMessage;
        this.rubyBacktrace = Collections.unmodifiableList(new ArrayList<>(rubyBacktrace));
        List<StackTraceElement> trace = new ArrayList<>();
        for (String frame : this.rubyBacktrace) trace.add(toElement(frame));
        trace.addAll(Arrays.asList(getStackTrace()));
        setStackTrace(trace.toArray(new StackTraceElement[0]));
    }

    // Made by the native library: Ruby's text is bytes, read here as UTF-8.
    private RubyException(byte[] rubyClass, byte[] rubyMessage, byte[] rubyBacktrace) {
        this(text(rubyClass), text(rubyMessage), lines(text(rubyBacktrace)));
    }

    /** The Ruby class of the exception, such as {@code "RuntimeError"}. */
    public String getRubyClass() {
        return rubyClass;
    }

    /** Ruby's own message, without the class. */
    public String getRubyMessage() {
        return rubyMessage;
    }

    /** Ruby's backtrace, innermost frame first; empty when Ruby gave none. */
    public List<String> getRubyBacktrace() {
        return rubyBacktrace;
    }

    private static String text(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8);
    }

    private static List<String> lines(String text) {
        return text.isEmpty() ? List.of() : Arrays.asList(text.split("\n", -1));
    }

    // "file:line" or "file:line:in `method'" (or 'method'): the file is the
    // shortest prefix that leaves one of those. One pass over the frame,
    // however long: each colon is tried once and its digits read once.
    private static StackTraceElement toElement(String frame) {
        int length = frame.length();
        for (int colon = frame.indexOf(':'); colon >= 0; colon = frame.indexOf(':', colon + 1)) {
            int end = colon + 1;
            while (end < length && Character.isDigit(frame.charAt(end)) && frame.charAt(end) < 128) end++;
            if (end == colon + 1) continue;
            String method;
            if (end == length) {
                method = "<main>";
            } else if (length - end >= 6 && frame.startsWith(":in ", end)
                    && (frame.charAt(end + 4) == '`' || frame.charAt(end + 4) == '\'')
                    && frame.charAt(length - 1) == '\'') {
                method = frame.substring(end + 5, length - 1);
            } else {
                continue;
            }
            int line;
            try {
                line = Integer.parseInt(frame.substring(colon + 1, end));
            } catch (NumberFormatException tooLong) {
                line = -1;
            }
            return new StackTraceElement("ruby", method, frame.substring(0, colon), line);
        }
        return new StackTraceElement("ruby", frame, null, -1);
    }
}
