import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HexFormat;
import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** Bytes from Java into Ruby's hello and back, exactly. */
class HelloExchangeTest {
    @BeforeAll
    static void start() {
        RubyFixture.ensureStarted();
    }

    static Stream<Arguments> payloads() {
        byte[] everyByte = new byte[256];
        for (int i = 0; i < 256; i++) everyByte[i] = (byte) i;
        Stream<Arguments> special = Stream.of(
                Arguments.of("every byte value", everyByte),
                Arguments.of("zero bytes only", new byte[5]),
                Arguments.of("zero inside", new byte[] {'a', 0, 'b', 0}),
                Arguments.of("bytes above 127", new byte[] {(byte) 0x80, (byte) 0xff, (byte) 0xc3, (byte) 0x28}));
        Stream<Arguments> sized = Stream.of(0, 1, 23, 24, 4095, 4096, 4097, 8 << 20)
                .map(n -> Arguments.of(n + " bytes", random(n)));
        return Stream.concat(special, sized);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("payloads")
    void rubyReceivesExactlyTheBytesAndTheyComeBackExactly(String name, byte[] sent) {
        byte[] back = RubyFixture.HELLO.helloJNI(sent);
        assertNotNull(back);
        assertArrayEquals(sent, back);
        // What hello received, as Ruby itself sees it.
        assertEquals(sent.length + " ASCII-8BIT",
                RubyFixture.ruby("l = HelloService.instance.last; \"#{l.bytesize} #{l.encoding}\""));
        assertTrue(HexFormat.of().formatHex(sent).equals(RubyFixture.ruby("HelloService.instance.last.unpack1('H*')")),
                "Ruby received other bytes");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "String.new                      | ''",
        "\"\\0\" * 3                     | 000000",
        "(0..255).to_a.pack('C*')        | " + "ALL",
        "\"\\u00e9\".encode('UTF-16LE')     | e900",
        "'x' * 4097                      | LONG",
    })
    void whatRubyReturnsArrivesByteForByte(String code, String expectedHex) {
        byte[] back = RubyFixture.HELLO.helloJNI(RubyFixture.bytes("ruby:" + code));
        assertNotNull(back, "an empty result is an empty array, not null");
        String hex = HexFormat.of().formatHex(back);
        switch (expectedHex) {
            case "ALL" -> {
                assertEquals(256, back.length);
                for (int i = 0; i < 256; i++) assertEquals((byte) i, back[i]);
            }
            case "LONG" -> assertEquals("78".repeat(4097), hex);
            default -> assertEquals(expectedHex, hex);
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "o = Object.new; def o.to_str = 'converted'; o | converted",
        "Class.new(String).new('subclass')              | subclass",
    })
    void aResultThatConvertsToAStringIsUsed(String code, String expected) {
        assertEquals(expected, RubyFixture.ruby(code));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "42          | TypeError    | HelloService#hello returned Integer, not a String",
        "nil         | TypeError    | HelloService#hello returned NilClass, not a String",
        ":symbol     | TypeError    | HelloService#hello returned Symbol, not a String",
        "[1, 2]      | TypeError    | HelloService#hello returned Array, not a String",
        "o = Object.new; def o.to_str = raise('no conversion'); o | RuntimeError | no conversion",
    })
    void aResultThatIsNoStringIsNeverReadAsOne(String code, String rubyClass, String message) {
        RubyException e = assertThrows(RubyException.class, () -> RubyFixture.ruby(code));
        assertEquals(rubyClass, e.getRubyClass());
        assertEquals(message, e.getRubyMessage());
        assertEquals("alive", RubyFixture.ruby("'alive'"));
    }

    @Test
    void aNullArrayIsANullPointerException() {
        NullPointerException e = assertThrows(NullPointerException.class, () -> RubyFixture.HELLO.helloJNI(null));
        assertEquals("the byte array is null", e.getMessage());
        assertEquals("alive", RubyFixture.ruby("'alive'"));
    }

    private static byte[] random(int length) {
        byte[] bytes = new byte[length];
        new Random(length).nextBytes(bytes);
        return bytes;
    }
}
