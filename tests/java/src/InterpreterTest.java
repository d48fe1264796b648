import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The started interpreter is a complete Ruby. */
class InterpreterTest {
    @BeforeAll
    static void start() {
        RubyFixture.ensureStarted();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "Time.now.class.to_s                   | Time",
        "[65, 66].pack('C*')                   | AB",
        "1.tap { }.to_s                        | 1",
        "'x'.class.to_s                        | String",
        "GC.start.inspect                      | nil",
        "require 'set'; Set.new([1, 1]).size.to_s | 1",
        "require 'json'; JSON.generate([1])    | [1]",
    })
    void theCoreLibraryIsComplete(String code, String expected) {
        assertEquals(expected, RubyFixture.ruby(code));
    }

    @Test
    void theLoadPathEndsWithTheWorkingDirectoryAsIn18() {
        assertEquals("\".\"", RubyFixture.ruby("$LOAD_PATH.last.inspect"));
        assertEquals("1", RubyFixture.ruby("$LOAD_PATH.count('.').to_s"));
    }

    @Test
    void startWhileStartedKeepsTheInterpreter() {
        RubyFixture.ruby("$marker = 'kept'; ''");
        assertTrue(RubyFixture.RUBY.start());
        assertEquals("kept", RubyFixture.ruby("$marker"));
    }
}
