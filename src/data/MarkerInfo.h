#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The three kinds of marker of a window, as MarkerInfo::type holds them.
enum MarkerType : int {
    eReferenceOnly = 0,  ///< in the reference panel alone: imputed from the copying states
    eTargetOnly = 1,     ///< in the target file alone: passed through, no step of the model
    eShared = 2          ///< in both files: passed through, and a step of the model
};

/// One biallelic marker of the window.
class MarkerInfo {
public:
    int type;          ///< a MarkerType
    std::string id;    ///< the ID column as read
    uint32_t pos;      ///< 1-based base-pair position
    std::string ref;
    std::string alt;

    /// "pos_REF_ALT": the key with which every message names a marker.
    std::string getMarkerID() const;
    /// "id pos ref alt": the body of a line of the target-only marker list.
    std::string getMarkerHeader() const;
};

/// The window's merged marker list, with the bounds of the imputed region.
class RefData {
public:
    std::vector<MarkerInfo> mMarkers;
    int imp_first = 0;
    int imp_last = 2147483647;

    int getMarkerPosFirstMarker() const { return static_cast<int>(mMarkers.front().pos); }
};
