import java.util.function.UnaryOperator;

import org.jruby.Ruby;
import org.jruby.RubyString;
import org.jruby.embed.LocalContextScope;
import org.jruby.embed.LocalVariableBehavior;
import org.jruby.embed.ScriptingContainer;
import org.jruby.runtime.ThreadContext;
import org.jruby.runtime.builtin.IRubyObject;

/**
 * The same HelloService from the same sample file, run by JRuby in this JVM.
 * Compiled only where JRuby is installed; the benchmark loads it by name.
 * Each call makes a Ruby String from the Java bytes (a copy: Ruby code may
 * change its argument) and takes the result's bytes back as a new array.
 */
public final class JRubyHello {
    private final ScriptingContainer container;
    private final Ruby runtime;
    private final IRubyObject service;

    public JRubyHello() {
        container = new ScriptingContainer(LocalContextScope.SINGLETHREAD, LocalVariableBehavior.TRANSIENT);
        runtime = container.getProvider().getRuntime();
        // As the bridge does: "." ends the load path, the working directory is sample/.
        runtime.evalScriptlet("$LOAD_PATH.push('.') unless $LOAD_PATH.include?('.'); require 'HelloService'");
        service = runtime.evalScriptlet("HelloService.instance");
        service.callMethod(runtime.getCurrentContext(), "start");
    }

    /** Through the object's own call interface: the shortest path. */
    public UnaryOperator<byte[]> direct() {
        return bytes -> {
            ThreadContext context = runtime.getCurrentContext();
            IRubyObject result = service.callMethod(context, "hello", RubyString.newString(runtime, bytes));
            return result.convertToString().getBytes();
        };
    }

    /** Through ScriptingContainer.callMethod, the embedding API's own call. */
    public UnaryOperator<byte[]> container() {
        return bytes -> {
            IRubyObject result = container.callMethod(service, "hello", RubyString.newString(runtime, bytes), IRubyObject.class);
            return result.convertToString().getBytes();
        };
    }
}
