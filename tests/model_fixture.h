#pragma once
// Test fixtures around the scripted model server (model_control.h): one server shared by
// the tests of a suite, and the shared model settings pointed at it.
#include "Keychain.h"
#include "NRChatJob.h"
#include "NROllama.h"
#include "model_control.h"

#include <gtest/gtest.h>

// One scripted model server for every test of a suite: started before the first test,
// stopped after the last, and back at its default scenario with an empty request log at
// the start of each test, the check request's bounds and thinking memory as new. Base is the fixture the suite builds on. A suite that has more to
// set up calls these from its own SetUpTestSuite, TearDownTestSuite and SetUp.
template <class Base = ::testing::Test>
class ModelServerSuite : public Base {
protected:
    static inline ModelServer *server = nullptr;

    static void SetUpTestSuite()
    {
        server = new ModelServer;
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite()
    {
        server->stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        Base::SetUp();
        ASSERT_TRUE(server->reset());
        // What the last test's server took says nothing about this test's.
        NRChatJob::forgetThinking();
        NRChatJob::setLimits(QKStreamLimits{30000, NRChatJob::answerTimeoutMs, NRChatJob::readTimeoutMs});
    }
};

// The shared model settings (o) aimed at the suite's server, a thinking model at high
// effort and no API key; secrets stay in memory.
class ModelSettingsTest : public ModelServerSuite<> {
protected:
    static void SetUpTestSuite()
    {
        Keychain::useMemoryBackend();
        ModelServerSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        ModelServerSuite::SetUp();
        o.setBase(server->url());
        o.setKey(QString());
        o.setModel(QStringLiteral("qwen3:8b"));
        o.setEffort(QStringLiteral("high"));
    }

    NROllama &o = *NROllama::shared();
};
