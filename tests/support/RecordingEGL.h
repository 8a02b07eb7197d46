// An IEGL that records every call (with its thread) and passes it on to a
// real bridge, for tests of the presenter and the video renderer. Without a
// bridge behind it, InitEGL fails. The size it reports can be overridden to
// show the presenter a change the surface itself does not make.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "IEGL.h"

namespace qvtest {

class RecordingEGL : public IEGL {
public:
    struct Call {
        std::string name;
        pthread_t thread;
    };

    explicit RecordingEGL(IEGL* inner = nullptr) : mInner(inner) {}  // inner not owned

    bool InitEGL() override
    {
        record("InitEGL");
        return mInner && mInner->InitEGL();
    }
    void ReleaseEGL() override
    {
        record("ReleaseEGL");
        if (mInner)
            mInner->ReleaseEGL();
    }
    void UpdateSurface() override
    {
        record("UpdateSurface");
        if (mInner)
            mInner->UpdateSurface();
    }
    void UpdateSize(int* width, int* height) override
    {
        record("UpdateSize");
        if (mInner)
            mInner->UpdateSize(width, height);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOverride) {
            *width = mWidth;
            *height = mHeight;
        }
    }

    // From now on UpdateSize reports width x height whatever the bridge says.
    void overrideSize(int width, int height)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOverride = true;
        mWidth = width;
        mHeight = height;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Call& call : calls())
            out.push_back(call.name);
        return out;
    }
    int count(const std::string& name) const
    {
        int n = 0;
        for (const Call& call : calls())
            n += call.name == name;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

private:
    void record(const char* name)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back({name, pthread_self()});
    }

    IEGL* mInner;
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;  // guarded by mMutex
    bool mOverride = false;     // guarded by mMutex
    int mWidth = 0;
    int mHeight = 0;
};

}  // namespace qvtest
