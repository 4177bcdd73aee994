// The built-in root certificate bundle: public root CAs in PEM form.
#pragma once

namespace zelk {

extern const char kRootBundlePEM[];

}  // namespace zelk
