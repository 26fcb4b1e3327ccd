// One fob's whole card side for a provisioning run: the scripted fob's own sequence until
// EXTERNAL AUTHENTICATE, then the engine's model and the device applet of the validation.
#pragma once

#include <optional>

#include "../../../pn-provision/tests/fake_card.hpp"
#include "../validation_fob.hpp"
#include "scripted_fob.hpp"

namespace pn::station::testing {

struct WholeFob {
    ScriptedFob scripted;
    ValidationFob applet;
    provision::testing::FobModel engine;
    bool authenticated = false;

    std::optional<Bytes> answer(ByteView command) {
        // The UID read is the reader's own, whatever session the card is in.
        if (!authenticated || ScriptedFob::name_of(command) == "UID") {
            auto a = scripted.answer(command);
            authenticated =
                authenticated || (ScriptedFob::name_of(command) == "EXTERNAL AUTHENTICATE" &&
                                  a == Bytes{0x90, 0x00});
            return a;
        }
        if (auto a = applet.answer(command)) {
            return *a;
        }
        return engine.answer(command);
    }
};

}  // namespace pn::station::testing
