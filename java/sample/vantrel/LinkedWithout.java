package sample.vantrel;

/**
 * Avian links a class whenever a lambda or a method reference captures one
 * of its objects, or reflection looks it up: every type that its methods
 * and fields name must load then, or the link throws
 * {@code NoClassDefFoundError} for the first that does not. A public method
 * that names a type its class library lacks ({@code RubyThread.helloAsync}'s
 * {@code CompletableFuture}) would so break every other use of the class.
 * Such a class is linked here once, ahead, by a loader of its own that
 * stands {@code Object} in for the missing types; Avian keeps the class
 * linked, and the method itself still fails when it is called. Where the
 * types are there, or the JVM is not Avian, nothing is done.
 */
final class LinkedWithout extends ClassLoader {
    private final String[] missing;

    private LinkedWithout(ClassLoader parent, String[] missing) {
        super(parent);
        this.missing = missing;
    }

    static void link(Class<?> type, String... types) {
        ClassLoader own = type.getClassLoader();
        boolean absent = false;
        for (String name : types) {
            try {
                Class.forName(name, false, own);
            } catch (ClassNotFoundException | LinkageError e) {
                absent = true;
            }
        }
        if (!absent) return;
        try {
            Object linked = Class.forName("avian.SystemClassLoader").getMethod("vmClass", Class.class).invoke(null, type);
            // Avian's getMethod can't compare some of that class's parameter types.
            for (java.lang.reflect.Method link : Class.forName("avian.Classes").getDeclaredMethods())
                if (link.getName().equals("link") && link.getParameterTypes().length == 2)
                    link.invoke(null, linked, new LinkedWithout(own, types));
        } catch (Exception | LinkageError otherwise) {
            // Not Avian's class library: its JVM links as the others do.
        }
    }

    // Avian asks by the name in the class file, with slashes.
    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        String dotted = name.replace('/', '.');
        for (String type : missing)
            if (type.equals(dotted)) return Object.class;
        return super.loadClass(dotted, resolve);
    }
}
