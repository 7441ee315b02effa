// Common root of the engine's components; adds nothing to the component
// model.
#pragma once

#include "platform/Component.h"

class TIdBaseComponent : public TComponent {
public:
    explicit TIdBaseComponent(TComponent* AOwner);
};
