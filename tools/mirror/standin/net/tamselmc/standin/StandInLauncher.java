package net.tamselmc.standin;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Properties;

/**
 * Stands in for a mod loader's main class: instead of starting a game it reports how it was
 * started, one fact per line, so that tests can check the launch jar and command line.
 */
public final class StandInLauncher {
    private StandInLauncher() {}

    public static void main(String[] args) throws IOException {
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
        System.out.print(out);
        System.out.flush();
        System.exit(0);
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
