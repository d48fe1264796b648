import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Ruby's backtrace frames as Java stack trace elements. */
class RubyExceptionTest {
    private static StackTraceElement top(String frame) {
        return new RubyException("RuntimeError", "m", List.of(frame)).getStackTrace()[0];
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', nullValues = "null", value = {
        "a.rb:3:in `foo'                | a.rb          | foo                  | 3",
        "a.rb:3:in 'foo'                | a.rb          | foo                  | 3",
        "a.rb:12                        | a.rb          | <main>               | 12",
        "C:/lib/a.rb:7:in `block in x'  | C:/lib/a.rb   | block in x           | 7",
        "a:1:b:2                        | a:1:b         | <main>               | 2",
        "a.rb:99999999999               | a.rb          | <main>               | -1",
        "no frame at all                | null          | no frame at all      | -1",
        "a.rb:3:in `unclosed            | null          | a.rb:3:in `unclosed  | -1",
    })
    void framesBecomeElements(String frame, String file, String method, int line) {
        StackTraceElement e = top(frame);
        assertEquals("ruby", e.getClassName());
        assertEquals(file, e.getFileName());
        assertEquals(method, e.getMethodName());
        assertEquals(line, e.getLineNumber());
    }

    // Each of these took longer than any test run with a pattern that
    // backtracks; the frame is read once however long it is.
    @Test
    void aHugeFrameIsReadInOnePass() {
        String colons = ":1".repeat(5_000_000);
        assertEquals(colons + "x", top(colons + "x").getMethodName());
        StackTraceElement last = top("f" + colons);
        assertEquals("f" + ":1".repeat(4_999_999), last.getFileName());
        assertEquals(1, last.getLineNumber());
    }
}
