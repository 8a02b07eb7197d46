# NDK build of libqvplayer22.so. FFmpeg comes as prebuilt shared libraries in
# $(FFMPEG_DIR), relative to this folder: include/ and lib/lib<name>.so.
LOCAL_PATH := $(call my-dir)
FFMPEG_DIR ?= ffmpeg
FFMPEG_LIBS := avformat avcodec avutil swscale swresample

define ffmpeg-prebuilt
include $(CLEAR_VARS)
LOCAL_MODULE            := $(1)
LOCAL_SRC_FILES         := $(FFMPEG_DIR)/lib/lib$(1).so
LOCAL_EXPORT_C_INCLUDES := $(LOCAL_PATH)/$(FFMPEG_DIR)/include
include $(PREBUILT_SHARED_LIBRARY)
endef
$(foreach lib,$(FFMPEG_LIBS),$(eval $(call ffmpeg-prebuilt,$(lib))))

include $(CLEAR_VARS)
LOCAL_MODULE           := qvplayer22
LOCAL_SRC_FILES        := $(patsubst $(LOCAL_PATH)/%,%,$(wildcard $(LOCAL_PATH)/libqvplayer/*.cpp))
LOCAL_C_INCLUDES       := $(LOCAL_PATH)/libqvplayer
LOCAL_SHARED_LIBRARIES := $(FFMPEG_LIBS)
LOCAL_LDLIBS           := -lGLESv2 -ldl
include $(BUILD_SHARED_LIBRARY)
