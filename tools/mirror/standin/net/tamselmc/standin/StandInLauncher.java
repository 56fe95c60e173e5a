package net.tamselmc.standin;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Properties;

/**
 * Stands in for a mod loader's main class: instead of starting a game it reports how it was
 * started, one fact per line, so that tests can check the launch jar and command line.
 *
 * <p>System properties (given with -D before -jar) make it end as a test wants:
 * <ul>
 *   <li>tamsel.standin.stopped=FILE: a shutdown hook writes "stopped" to FILE, half a second
 *       late, so that whoever waits for this process is seen to wait for its end;
 *   <li>tamsel.standin.kill=SIGNAL: the process sends itself that signal (a name such as KILL);
 *   <li>tamsel.standin.ready=FILE: after the report, FILE gets the process id and the process
 *       waits until a signal ends it (at most ten minutes, then it exits with 124);
 *   <li>tamsel.standin.exit=N: the exit status (default 0).
 * </ul>
 */
public final class StandInLauncher {
    private StandInLauncher() {}

    public static void main(String[] args) throws IOException, InterruptedException {
        StringBuilder out = new StringBuilder();
        for (String arg : args) {
            out.append("arg: ").append(arg).append('\n');
        }
        for (String entry : System.getProperty("java.class.path", "").split(File.pathSeparator)) {
            if (!entry.isEmpty()) {
                out.append("classpath: ").append(entry).append('\n');
            }
        }
        // With -jar, java.class.path names only the launch jar; the jars its manifest's
        // Class-Path brings in are seen through the class loader's resources.
        for (String jar : jarsOnClassPath()) {
            out.append("loaded: ").append(jar).append('\n');
        }
        out.append("launch.mainClass: ").append(launchMainClass()).append('\n');
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            out.append("jvmarg: ").append(arg).append('\n');
        }
        out.append("loader: ").append(loaderCoordinate()).append('\n');
        out.append("codeSource: ").append(codeSource()).append('\n');
        out.append("cwd: ").append(System.getProperty("user.dir")).append('\n');
        // How the signals were set up when we started; the JVM catches some itself, but what
        // it found ignored stays ignored.
        for (String line : processStatus()) {
            if (line.startsWith("SigIgn:") || line.startsWith("SigBlk:")) {
                out.append(line.substring(0, 6).toLowerCase()).append(": ")
                        .append(line.substring(7).trim()).append('\n');
            }
        }
        System.out.print(out);
        System.out.flush();

        String stopped = System.getProperty("tamsel.standin.stopped");
        if (stopped != null) {
            Runtime.getRuntime().addShutdownHook(new Thread(() -> recordStop(Path.of(stopped))));
        }
        String signal = System.getProperty("tamsel.standin.kill");
        if (signal != null) {
            String pid = Long.toString(ProcessHandle.current().pid());
            new ProcessBuilder("kill", "-s", signal, pid).inheritIO().start().waitFor();
            waitForever();
        }
        String ready = System.getProperty("tamsel.standin.ready");
        if (ready != null) {
            // Written whole under another name first: a reader never sees it half written.
            Path target = Path.of(ready);
            Path partial = Path.of(ready + ".partial");
            Files.writeString(partial, ProcessHandle.current().pid() + "\n");
            Files.move(partial, target, StandardCopyOption.ATOMIC_MOVE);
            waitForever();
        }
        System.exit(Integer.parseInt(System.getProperty("tamsel.standin.exit", "0")));
    }

    // Long enough for any test, bounded so that a server left behind by a failed test ends.
    private static void waitForever() throws InterruptedException {
        Thread.sleep(600_000);
        System.exit(124);
    }

    private static void recordStop(Path file) {
        try {
            Thread.sleep(500);
            Files.writeString(file, "stopped\n");
        } catch (IOException | InterruptedException e) {
            e.printStackTrace();
        }
    }

    private static List<String> processStatus() {
        try {
            return Files.readAllLines(Path.of("/proc/self/status"));
        } catch (IOException e) {
            return List.of();
        }
    }

    private static List<String> jarsOnClassPath() throws IOException {
        List<String> jars = new ArrayList<>();
        Enumeration<URL> manifests = ClassLoader.getSystemClassLoader().getResources("META-INF/MANIFEST.MF");
        while (manifests.hasMoreElements()) {
            String url = manifests.nextElement().toString();
            if (url.startsWith("jar:file:") && url.endsWith("!/META-INF/MANIFEST.MF")) {
                String location = url.substring("jar:".length(), url.length() - "!/META-INF/MANIFEST.MF".length());
                try {
                    jars.add(new File(new URI(location)).getPath());
                } catch (URISyntaxException e) {
                    jars.add(location);
                }
            }
        }
        return jars;
    }

    // The fabric launch jar names the real main class in this resource; other launch jars have none.
    private static String launchMainClass() throws IOException {
        ClassLoader loader = StandInLauncher.class.getClassLoader();
        try (InputStream in = loader.getResourceAsStream("fabric-server-launch.properties")) {
            if (in == null) {
                return "none";
            }
            Properties properties = new Properties();
            properties.load(in);
            return properties.getProperty("launch.mainClass", "none");
        }
    }

    // The mirror writes the loader library's own coordinate beside this class in each loader jar.
    private static String loaderCoordinate() throws IOException {
        try (InputStream in = StandInLauncher.class.getResourceAsStream("loader.txt")) {
            if (in == null) {
                return "unknown";
            }
            return new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
        }
    }

    private static String codeSource() {
        try {
            return new File(StandInLauncher.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                    .getPath();
        } catch (Exception e) {
            return "unknown";
        }
    }
}
