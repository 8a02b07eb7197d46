/** Initialises the media player class on its class path and prints what happened. */
public final class NativeInitProbe {
    private NativeInitProbe() {
    }

    public static void main(String[] args) {
        try {
            Class.forName("com.tavrin.qvplayer.QvMediaPlayer");
            System.out.println("ok");
        } catch (ExceptionInInitializerError e) {
            Throwable cause = e.getCause();
            System.out.println(cause.getClass().getName() + ": " + cause.getMessage());
        } catch (Throwable t) {
            System.out.println(t.getClass().getName() + ": " + t.getMessage());
        }
    }
}
