#include "net/PeerFilter.h"

#include "service/Params.h"

namespace zel {

PeerFilter ReadPeerFilter(ISettings& settings) {
    PeerFilter filter;
    filter.enabled = QueryParamDword(settings, kPeerAddressValue, &filter.address);
    filter.mask = ReadParamDword(settings, kPeerMaskValue, 0xFFFFFFFFu);
    return filter;
}

}  // namespace zel
