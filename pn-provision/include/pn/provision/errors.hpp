// The engine's stages and errors, defined beside the channel that reports them.
#pragma once

#include "pn/scp03/errors.hpp"

namespace pn::provision {

using scp03::HandshakeError;
using scp03::ProvisionError;
using scp03::Scp03Error;
using scp03::SourceError;
using scp03::Stage;
using scp03::stage_text;

}  // namespace pn::provision
