package android.view;

/**
 * Stands in for Android's Surface on the host, so that the player's
 * setSurface signature exists. The picture reaches the screen through
 * EGLUtil, not through this object.
 */
public class Surface {
}
