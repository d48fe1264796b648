import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A Ruby exception raised by Ruby code that Java called. Its message is
 * {@code "<Ruby class>: <message>"}; its stack trace starts with the Ruby
 * frames, then the Java frames of the call.
 */
public class RubyException extends RuntimeException {
    private static final long serialVersionUID = 1L;
    private static final Pattern FRAME = Pattern.compile("^(.*?):(\\d+)(?::in [`'](.*)')?$");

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

    private static StackTraceElement toElement(String frame) {
        Matcher m = FRAME.matcher(frame);
        if (!m.matches()) return new StackTraceElement("ruby", frame, null, -1);
        String method = m.group(3) == null ? "<main>" : m.group(3);
        int line;
        try {
            line = Integer.parseInt(m.group(2));
        } catch (NumberFormatException tooLong) {
            line = -1;
        }
        return new StackTraceElement("ruby", method, m.group(1), line);
    }
}
