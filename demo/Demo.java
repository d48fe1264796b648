import java.nio.charset.StandardCharsets;

/** The whole cycle: Ruby up, HelloService through its paces, Ruby down. */
public class Demo {
    public static void main(String[] args) {
        JNIRubyService ruby = new JNIRubyService();
        JNIHelloService hello = new JNIHelloService();

        boolean started = ruby.start();
        System.out.println("JNIRubyService.start() -> " + started);
        if (!started) {
            System.out.println("The Ruby interpreter library could not be loaded.");
            System.exit(1);
        }
        System.out.println("JNIHelloService.start() -> " + hello.start());
        for (String name : args.length > 0 ? args : new String[] {"Java", "Ruby", "zero\0byte"}) {
            byte[] answer = hello.helloJNI(name.getBytes(StandardCharsets.UTF_8));
            System.out.println("JNIHelloService.helloJNI(\"" + name.replace("\0", "\\0") + "\") -> \""
                    + new String(answer, StandardCharsets.UTF_8).replace("\0", "\\0") + "\"");
        }
        hello.fail();
        System.out.println("JNIHelloService.fail()");
        System.out.println("JNIHelloService.helloJNI(\"again\") -> \""
                + new String(hello.helloJNI("again".getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8) + "\"");
        System.out.println("JNIHelloService.stop() -> " + hello.stop());
        try {
            hello.helloJNI(new byte[0]);
        } catch (IllegalStateException expected) {
            System.out.println("JNIHelloService.helloJNI() after stop -> IllegalStateException: "
                    + expected.getMessage());
        }
        System.out.println("JNIRubyService.stop() -> " + ruby.stop());
    }
}
