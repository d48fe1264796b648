/**
 * Ruby embedded in this JVM: {@link sample.vantrel.RubyThread} runs the
 * interpreter and the Ruby service object on a thread of its own and takes
 * calls from any thread; {@link sample.vantrel.RubyThread#shared()} is the
 * process's one, for code that shares the JVM with other users of Ruby.
 * What Ruby raises arrives as {@link sample.vantrel.RubyException}.
 *
 * <p>The jar belongs on the class path: the classes that the native
 * library's functions are bound to are in the unnamed package.
 */
package sample.vantrel;
