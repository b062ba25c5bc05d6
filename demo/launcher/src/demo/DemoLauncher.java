package demo;

/**
 * Stands in for the game launcher in the demo: reports how it was started on both streams, stays
 * up for a few seconds like a real launcher would, and exits cleanly. A jar built with a release
 * number (its manifest's Implementation-Version) also says which release it is.
 */
public final class DemoLauncher {
  public static void main(String[] args) throws InterruptedException {
    System.out.println("Demo launcher started with Java " + System.getProperty("java.version")
        + " from " + System.getProperty("java.home"));
    String release = DemoLauncher.class.getPackage().getImplementationVersion();
    if (release != null) System.out.println("Demo launcher release " + release);
    System.out.println("Arguments: " + String.join(" | ", args));
    System.out.println("JavaFX on the class path: " + javafxVersion());
    System.err.println("This line goes to standard error");
    for (int second = 1; second <= 5; second++) {
      Thread.sleep(1000);
      System.out.println("Running for " + second + " s");
    }
    System.out.println("Demo launcher done");
  }

  private static String javafxVersion() {
    try {
      Class<?> version = Class.forName("com.sun.javafx.runtime.VersionInfo");
      return String.valueOf(version.getMethod("getRuntimeVersion").invoke(null));
    } catch (ReflectiveOperationException | LinkageError e) {
      return "not loaded (" + e.getClass().getSimpleName() + ")";
    }
  }
}
