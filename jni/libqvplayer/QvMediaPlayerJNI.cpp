#include "QvMediaPlayerJNI.h"

#include <climits>
#include <new>

#include "JNIFFmpegQvPlayerListener.h"
#include "QvEGL.h"
#include "QvJNI.h"
#include "QvPlayer.h"

jfieldID sNativeContextField = nullptr;
jmethodID sPostEventMethod = nullptr;
pthread_mutex_t sNativeLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char kPlayerClass[] = "com/tavrin/qvplayer/QvMediaPlayer";
const char kIllegalState[] = "java/lang/IllegalStateException";
const char kIllegalArgument[] = "java/lang/IllegalArgumentException";
const char kRuntime[] = "java/lang/RuntimeException";
const char kOutOfMemory[] = "Out of memory";
const char kSurfaceFailed[] = "com_tavrin_qvplayer_QvQvPlayer_setVideoSurface";
const char kPrepareFailed[] = "com_tavrin_qvplayer_QvQvPlayer_prepare failed";

// Live players by handle, in a list: a process holds a few players. Its
// lock is the innermost, held only for a lookup, an insert or an erase (and
// the no-op suspend/resume), so that the unlocked natives can look a player
// up while _release runs.
struct PlayerEntry {
    jint handle;
    QvPlayer* player;
    PlayerEntry* next;
};

pthread_mutex_t sPlayersLock = PTHREAD_MUTEX_INITIALIZER;
PlayerEntry* sPlayers = nullptr;  // guarded by sPlayersLock
jint sNextHandle = 1;             // guarded by sPlayersLock

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : mMutex(mutex) { pthread_mutex_lock(mMutex); }
    ~ScopedLock() { pthread_mutex_unlock(mMutex); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* mMutex;
};

// Raises, unless an exception is already pending: one that the event
// callback left on this thread reaches the caller as it is, and no JNI call
// is made while it is pending.
void raise(JNIEnv* env, const char* className, const char* msg)
{
    if (!env->ExceptionCheck())
        jniThrowException(env, className, msg);
}

// The player is deleted through its own type: its destructor is not
// virtual by design, though notify is.
void deletePlayer(QvPlayer* player)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete player;
#pragma GCC diagnostic pop
}

// Caller holds sPlayersLock.
PlayerEntry** findEntry(jint handle)
{
    PlayerEntry** link = &sPlayers;
    while (*link && (*link)->handle != handle)
        link = &(*link)->next;
    return link;
}

// Caller holds sPlayersLock.
QvPlayer* findPlayer(jint handle)
{
    PlayerEntry* entry = handle != 0 ? *findEntry(handle) : nullptr;
    return entry ? entry->player : nullptr;
}

// A new handle for player (never 0, none in use), or 0 when no memory.
jint addPlayer(QvPlayer* player)
{
    ScopedLock lock(&sPlayersLock);
    PlayerEntry* entry = new (std::nothrow) PlayerEntry;
    if (!entry)
        return 0;
    while (*findEntry(sNextHandle))
        sNextHandle = sNextHandle == INT_MAX ? 1 : sNextHandle + 1;
    *entry = {sNextHandle, player, sPlayers};
    sPlayers = entry;
    sNextHandle = sNextHandle == INT_MAX ? 1 : sNextHandle + 1;
    return entry->handle;
}

// The player of thiz, or null. Locked natives call it holding sNativeLock.
QvPlayer* getPlayer(JNIEnv* env, jobject thiz)
{
    jint handle = env->GetIntField(thiz, sNativeContextField);
    ScopedLock lock(&sPlayersLock);
    return findPlayer(handle);
}

// Detaches thiz from its player and hands the player to the caller (null
// when there is none). Caller holds sNativeLock.
QvPlayer* takePlayer(JNIEnv* env, jobject thiz)
{
    jint handle = env->GetIntField(thiz, sNativeContextField);
    env->SetIntField(thiz, sNativeContextField, 0);
    ScopedLock lock(&sPlayersLock);
    if (handle == 0)
        return nullptr;
    PlayerEntry** link = findEntry(handle);
    PlayerEntry* entry = *link;
    if (!entry)
        return nullptr;
    *link = entry->next;
    QvPlayer* player = entry->player;
    delete entry;
    return player;
}

void setDataSource(JNIEnv* env, jobject thiz, jstring path)
{
    ScopedLock lock(&sNativeLock);
    QvPlayer* player = getPlayer(env, thiz);
    if (!player) {
        raise(env, kIllegalState, nullptr);
        return;
    }
    if (!path) {
        raise(env, kIllegalArgument, nullptr);
        return;
    }
    const char* url = env->GetStringUTFChars(path, nullptr);
    if (!url) {
        env->ExceptionClear();
        raise(env, kRuntime, kOutOfMemory);
        return;
    }
    // A refusal arrives as EVENT_ERROR.
    player->setDataSource(url);
    env->ReleaseStringUTFChars(path, url);
}

void setVideoSurface(JNIEnv* env, jobject thiz, jobject surface)
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = getPlayer(env, thiz);
        if (player && surface) {
            player->setVideoSurface(env, surface);
            return;
        }
    }
    raise(env, kIllegalArgument, kSurfaceFailed);
}

// prepare and prepareAsync: a new EGL bridge, then the operation.
void prepareWith(JNIEnv* env, jobject thiz, int (QvPlayer::*operation)())
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = getPlayer(env, thiz);
        QvEGL* egl = player ? new (std::nothrow) QvEGL(env) : nullptr;
        if (egl && env->ExceptionCheck()) {
            // The EGL class or one of its methods is missing: its error
            // stays pending and no further JNI call is made; the player is
            // left as it was.
            delete egl;
            return;
        }
        if (egl) {
            player->setEGL(egl);
            if ((player->*operation)() == 0)
                return;
        }
    }
    raise(env, kIllegalState, kPrepareFailed);
}

void prepare(JNIEnv* env, jobject thiz)
{
    prepareWith(env, thiz, &QvPlayer::prepare);
}

void prepareAsync(JNIEnv* env, jobject thiz)
{
    prepareWith(env, thiz, &QvPlayer::prepareAsync);
}

// A native whose only failure is a missing player.
void control(JNIEnv* env, jobject thiz, void (QvPlayer::*operation)(), const char* failure)
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = getPlayer(env, thiz);
        if (player) {
            (player->*operation)();
            return;
        }
    }
    raise(env, kIllegalState, failure);
}

void start(JNIEnv* env, jobject thiz)
{
    control(env, thiz, &QvPlayer::start, "com_tavrin_qvplayer_QvQvPlayer_start failed");
}

void stop(JNIEnv* env, jobject thiz)
{
    control(env, thiz, &QvPlayer::stop, "com_tavrin_qvplayer_QvQvPlayer_stop failed");
}

void pause(JNIEnv* env, jobject thiz)
{
    control(env, thiz, &QvPlayer::pause, "com_tavrin_qvplayer_QvQvPlayer_pause failed");
}

void reset(JNIEnv* env, jobject thiz)
{
    control(env, thiz, &QvPlayer::reset, nullptr);
}

// A getter: 0 and an IllegalStateException without a player.
jint query(JNIEnv* env, jobject thiz, void (QvPlayer::*getter)(int*))
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = getPlayer(env, thiz);
        if (player) {
            int value = 0;
            (player->*getter)(&value);
            return value;
        }
    }
    raise(env, kIllegalState, nullptr);
    return 0;
}

jint getVideoWidth(JNIEnv* env, jobject thiz)
{
    return query(env, thiz, &QvPlayer::getVideoWidth);
}

jint getVideoHeight(JNIEnv* env, jobject thiz)
{
    return query(env, thiz, &QvPlayer::getVideoHeight);
}

jint getCurrentPosition(JNIEnv* env, jobject thiz)
{
    return query(env, thiz, &QvPlayer::getCurrentPosition);
}

jint getDuration(JNIEnv* env, jobject thiz)
{
    return query(env, thiz, &QvPlayer::getDuration);
}

void seekTo(JNIEnv* env, jobject thiz, jint msec)
{
    ScopedLock lock(&sNativeLock);
    QvPlayer* player = getPlayer(env, thiz);
    if (player)
        player->seekTo(msec);
}

jboolean isPlaying(JNIEnv* env, jobject thiz)
{
    ScopedLock lock(&sNativeLock);
    QvPlayer* player = getPlayer(env, thiz);
    return player && player->mState == STATE_STARTED ? JNI_TRUE : JNI_FALSE;
}

jboolean isSeeking(JNIEnv* env, jobject thiz)
{
    ScopedLock lock(&sNativeLock);
    QvPlayer* player = getPlayer(env, thiz);
    return player && player->mSeeking ? JNI_TRUE : JNI_FALSE;
}

void release(JNIEnv* env, jobject thiz)
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = takePlayer(env, thiz);
        if (player) {
            // Pauses, waits for a preparation in progress and resets; the
            // player's destructor deletes the listener and its references.
            player->release();
            deletePlayer(player);
            return;
        }
    }
    raise(env, kIllegalState, nullptr);
}

void setAudioStreamType(JNIEnv* env, jobject thiz, jint)
{
    if (!getPlayer(env, thiz))
        raise(env, kIllegalState, nullptr);
}

void native_init(JNIEnv* env, jclass)
{
    jclass clazz = env->FindClass(kPlayerClass);
    if (!clazz) {
        env->ExceptionClear();
        raise(env, kRuntime, "Can't find android/media/QvPlayer");
        return;
    }
    sNativeContextField = env->GetFieldID(clazz, "mNativeContext", "I");
    if (!sNativeContextField) {
        env->ExceptionClear();
        raise(env, kRuntime, "Can't find QvPlayer.mNativeContext");
        return;
    }
    sPostEventMethod = env->GetStaticMethodID(clazz, "postEventFromNative",
                                              "(Ljava/lang/Object;IIILjava/lang/Object;)V");
    if (!sPostEventMethod) {
        env->ExceptionClear();
        raise(env, kRuntime, "Can't find FFMpegQvPlayer.postEventFromNative");
    }
}

void native_set_egl_path(JNIEnv* env, jclass, jstring path)
{
    if (!path) {
        raise(env, kIllegalArgument, nullptr);
        return;
    }
    const char* chars = env->GetStringUTFChars(path, nullptr);
    if (!chars) {
        env->ExceptionClear();
        raise(env, kRuntime, kOutOfMemory);
        return;
    }
    QvEGL::setClassPath(chars);
    env->ReleaseStringUTFChars(path, chars);
}

void native_setup(JNIEnv* env, jobject thiz, jobject weakThis)
{
    {
        ScopedLock lock(&sNativeLock);
        QvPlayer* player = new (std::nothrow) QvPlayer();
        // A player without its lock is as good as none: no operation may
        // touch it, not even setListener.
        bool usable = player && player->initCheck() == 0;
        JNIFFmpegQvPlayerListener* listener =
            usable ? new (std::nothrow) JNIFFmpegQvPlayerListener(env, thiz, weakThis) : nullptr;
        if (listener) {
            player->setListener(listener);
            jint handle = addPlayer(player);
            if (handle != 0) {
                env->SetIntField(thiz, sNativeContextField, handle);
                return;
            }
        }
        deletePlayer(player);
    }
    raise(env, kRuntime, kOutOfMemory);
}

void native_finalize(JNIEnv*, jobject)
{
}

jint native_suspend_resume(JNIEnv* env, jobject thiz, jboolean suspend)
{
    jint handle = env->GetIntField(thiz, sNativeContextField);
    {
        ScopedLock lock(&sPlayersLock);
        QvPlayer* player = findPlayer(handle);
        if (player)
            return suspend ? player->suspend() : player->resume();
    }
    raise(env, kIllegalState, nullptr);
    return -1;
}

// The JDK's JNINativeMethod has char* members, Android's const char*.
#define NATIVE(name, signature, function) \
    {const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function)}

const JNINativeMethod sPlayerMethods[] = {
    NATIVE("setDataSource", "(Ljava/lang/String;)V", setDataSource),
    NATIVE("_setVideoSurface", "(Landroid/view/Surface;)V", setVideoSurface),
    NATIVE("prepare", "()V", prepare),
    NATIVE("prepareAsync", "()V", prepareAsync),
    NATIVE("_start", "()V", start),
    NATIVE("_stop", "()V", stop),
    NATIVE("getVideoWidth", "()I", getVideoWidth),
    NATIVE("getVideoHeight", "()I", getVideoHeight),
    NATIVE("seekTo", "(I)V", seekTo),
    NATIVE("_pause", "()V", pause),
    NATIVE("isPlaying", "()Z", isPlaying),
    NATIVE("isSeeking", "()Z", isSeeking),
    NATIVE("getCurrentPosition", "()I", getCurrentPosition),
    NATIVE("getDuration", "()I", getDuration),
    NATIVE("_release", "()V", release),
    NATIVE("_reset", "()V", reset),
    NATIVE("setAudioStreamType", "(I)V", setAudioStreamType),
    NATIVE("native_init", "()V", native_init),
    NATIVE("native_set_egl_path", "(Ljava/lang/String;)V", native_set_egl_path),
    NATIVE("native_setup", "(Ljava/lang/Object;)V", native_setup),
    NATIVE("native_finalize", "()V", native_finalize),
    NATIVE("native_suspend_resume", "(Z)I", native_suspend_resume),
};

#undef NATIVE

}  // namespace

extern "C" int register_android_media_FFMpegQvPlayerAndroid(JNIEnv* env)
{
    return jniRegisterNativeMethods(env, kPlayerClass, sPlayerMethods, 22);
}
