package sample.vantrel;

import java.io.UnsupportedEncodingException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * A Ruby exception raised by Ruby code that Java called. Its message is
 * {@code "<Ruby class>: <message>"}; its stack trace starts with the Ruby
 * frames, then the Java frames of the call.
 *
 * <p>The native library throws the unnamed package's {@code RubyException},
 * a subclass kept for code in that package: catching this class catches it.
 */
public class RubyException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The name of the Ruby class. */
    private final String rubyClass;
    /** Ruby's message. */
    private final String rubyMessage;
    /** Ruby's backtrace, innermost frame first. */
    // Always an unmodifiable view of an ArrayList, which serialises.
    @SuppressWarnings("serial")
    private final List<String> rubyBacktrace;

    /**
     * A Ruby exception as Ruby reported it.
     *
     * @param rubyClass the name of its Ruby class
     * @param rubyMessage its message
     * @param rubyBacktrace its backtrace, innermost frame first, one frame
     *     an element ({@code "file:line:in 'method'"})
     */
    // The stack trace is Throwable's own, set before a subclass could add to it.
    @SuppressWarnings("this-escape")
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

    /**
     * A Ruby exception from Ruby's own bytes, each read as UTF-8.
     *
     * @param rubyClass the name of its Ruby class
     * @param rubyMessage its message
     * @param rubyBacktrace its backtrace, innermost frame first, one frame a
     *     line
     */
    // Ruby's text is bytes, as the native library hands them over.
    protected RubyException(byte[] rubyClass, byte[] rubyMessage, byte[] rubyBacktrace) {
        this(text(rubyClass, 0, rubyClass.length), text(rubyMessage, 0, rubyMessage.length), lines(rubyBacktrace));
    }

    /**
     * The Ruby class of the exception.
     *
     * @return its name, such as {@code "RuntimeError"}
     */
    public String getRubyClass() {
        return rubyClass;
    }

    /**
     * Ruby's own message.
     *
     * @return the message, without the class
     */
    public String getRubyMessage() {
        return rubyMessage;
    }

    /**
     * Ruby's backtrace.
     *
     * @return its frames, innermost first, unmodifiable; empty when Ruby gave
     *     none
     */
    public List<String> getRubyBacktrace() {
        return rubyBacktrace;
    }

    // Java 8's class library, and the small ones of embedded JVMs: no
    // java.nio.charset and no regular expressions are relied on here.
    private static String text(byte[] bytes, int from, int length) {
        try {
            return new String(bytes, from, length, "UTF-8");
        } catch (UnsupportedEncodingException cannotHappen) {
            throw new AssertionError(cannotHappen);
        }
    }

    // Split before decoding, each line decoded from its own bytes: a newline
    // byte is never part of a longer UTF-8 sequence, and a JVM whose
    // substring scans the whole text it shares (Avian's) stays linear.
    private static List<String> lines(byte[] text) {
        List<String> lines = new ArrayList<>();
        if (text.length == 0) return lines;
        int from = 0;
        for (int end = 0; end < text.length; end++) {
            if (text[end] != '\n') continue;
            lines.add(text(text, from, end - from));
            from = end + 1;
        }
        lines.add(text(text, from, text.length - from));
        return lines;
    }

    // "file:line:in `method'" (also with 'method'), or "file:line"; the
    // first ":<digits>" that such an ending follows ends the file. One pass
    // over the frame, however long: each colon is tried once and its digits
    // read once. (No startsWith(prefix, offset): Avian's reads the wrong range.)
    private static StackTraceElement toElement(String frame) {
        for (int colon = frame.indexOf(':'); colon >= 0; colon = frame.indexOf(':', colon + 1)) {
            int digits = colon + 1;
            while (digits < frame.length() && frame.charAt(digits) >= '0' && frame.charAt(digits) <= '9') digits++;
            if (digits == colon + 1) continue;
            String method;
            if (digits == frame.length()) {
                method = "<main>";
            } else if (frame.length() >= digits + 6 && frame.substring(digits, digits + 4).equals(":in ")
                    && "`'".indexOf(frame.charAt(digits + 4)) >= 0 && frame.endsWith("'")) {
                method = frame.substring(digits + 5, frame.length() - 1);
            } else {
                continue;
            }
            return new StackTraceElement("ruby", method, frame.substring(0, colon), lineNumber(frame.substring(colon + 1, digits)));
        }
        return new StackTraceElement("ruby", frame, null, -1);
    }

    private static int lineNumber(String digits) {
        try {
            return Integer.parseInt(digits);
        } catch (NumberFormatException tooLong) {
            return -1;
        }
    }
}
