import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * An application's class in a named package (the Maven consumer's
 * Greeter), compiled against the jar alone, in a JVM of its own with
 * nothing else on its class path.
 */
class NamedPackageTest {
    @Test
    void callsRubyAndCatchesItsErrorsByType() throws Exception {
        String classPath = System.getProperty("vantrel.consumer") + ":" + System.getProperty("vantrel.jar");
        ChildJvm.run(ChildJvm.launch(ChildJvm.java(), ChildJvm.fixture("eval"), List.of(), Map.of(), classPath,
                        "com.example.greeting.Greeter"))
                .assertClean()
                .assertOutput("library version: " + System.getProperty("vantrel.version"))
                .assertOutput("eval: Hello, Java")
                .assertOutput("caught: ArgumentError: bad input")
                .assertOutput("after close: still running");
    }
}
