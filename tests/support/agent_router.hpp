// The agent through the real server and its whole route table, in front of
// a router double that is the agent's router client.
#pragma once

#include <memory>

#include "core/vyos/client.hpp"
#include "identity/login_support.hpp"
#include "support/router.hpp"

namespace qb::testing {

// A started router double whose client the route table is given; the table
// has a staging area of its own, empty at the start. Derived fixtures add
// their accounts after RouterAgentFixture::SetUp.
class RouterAgentFixture : public AgentFixture {
 protected:
  void SetUp() override {
    router_ = qbtest::startRouterDouble();
    agentClient_ = qbtest::clientOf(*router_);
    AgentFixture::SetUp();
  }
  void TearDown() override {
    AgentFixture::TearDown();
    router_->stop();
  }

  std::unique_ptr<qbtest::RouterDouble> router_;
};

}  // namespace qb::testing
