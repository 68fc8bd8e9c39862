#include "ebs.h"

#include "identity.h"
#include "replies.h"

#include "commands/processobjects.h"
#include "media/gstsource.h"
#include "settings/mydata.h"

#include <QDebug>

#include <cctype>
#include <cstdio>

using commands::reply;
using commands::stopMeasurement;

int leadingHex(const std::string &text)
{
    int value = 0;
    for (char c : text) {
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                      ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                      ? c - 'A' + 10
                                                                  : -1;
        if (digit < 0 || value > 0x7ffffff)
            break;
        value = value * 16 + digit;
    }
    return value;
}

namespace {

// A field of the caps' first structure as text, empty when absent.
std::string capsField(const GstStructure *structure, const char *field)
{
    const GValue *value = gst_structure_get_value(structure, field);
    if (!value)
        return std::string();
    gchar *text = gst_value_serialize(value);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool contains(const std::string &text, const char *piece)
{
    return text.find(piece) != std::string::npos;
}

} // namespace

void Uart_ScancurEBS()
{
    qDebug() << "SCANcurPCIE\n";
    stopMeasurement();
    gstStop();
    instance = new pciesource();
    instance->scanStream();
}

void Uart_PlayEBS(std::string argument)
{
    qDebug() << "PLayPCIE n°" << argument.c_str() << "\n";
    reply("*0C_d.SX");
    const int serviceNumber = leadingHex(argument);
    data.ebsServiceNumber = serviceNumber;
    const int position = serviceNumber > 0 ? serviceNumber - 1 : serviceNumber;
    if (!instance)
        instance = new pciesource();
    data.programNumber = instance->getProgramNumber(position);
    instance->play(data.programNumber);
}

void Uart_ServiceNameEBS(std::string argument)
{
    qDebug() << "ServiceNameEBS\n";
    reply("Service" + std::to_string(leadingHex(argument)));
}

void Uart_StatusEBS()
{
    qDebug() << "STAtusEBS\n";
    std::string status = "*17_a.FL:02_NS:00$_DS:00";
    if (instance && instance->getStreamInformation()) {
        char text[64];
        std::snprintf(text, sizeof(text), "*17_a.FL:02_NS:%02x$_DS:%02x", instance->getTotalNumberOfProgramsFound(),
                      data.ebsServiceNumber);
        status = text;
    }
    reply(status);
    qDebug() << status.c_str();
}

int EbsVideoCode(const GstCaps *caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return 0;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(structure);
    if (contains(name, "video/mpeg")) {
        if (!gst_structure_has_field(structure, "mpegversion"))
            return 0;
        return contains(capsField(structure, "mpegversion"), "4") ? 3 : 1;
    }
    const struct {
        const char *name;
        int code;
    } codes[] = {{"video/x-h265", 15}, {"video/x-vp9", 14}, {"video/x-vp8", 10}, {"video/x-vp6", 8}, {"video/x-h264", 2}};
    for (const auto &entry : codes)
        if (contains(name, entry.name))
            return entry.code;
    return 0;
}

int EbsAudioCode(const GstCaps *caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return 0;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(structure);
    if (contains(name, "audio/mpeg")) {
        if (!gst_structure_has_field(structure, "mpegversion"))
            return 0;
        const std::string version = capsField(structure, "mpegversion");
        if (contains(version, "4"))
            return 1;
        if (contains(version, "1")) {
            if (!gst_structure_has_field(structure, "layer"))
                return 0;
            const std::string layer = capsField(structure, "layer");
            return contains(layer, "3") ? 5 : contains(layer, "2") ? 4 : 3;
        }
        return contains(version, "2") ? 1 : 0;
    }
    const struct {
        const char *name;
        int code;
    } codes[] = {{"audio/x-ac3", 2}, {"audio/x-eac3", 7}, {"audio/x-ac4", 11}};
    for (const auto &entry : codes)
        if (contains(name, entry.name))
            return entry.code;
    return 0;
}

void Uart_InfoEBS()
{
    qDebug() << "INFoEBS\n";
    int videoCode = 0, width = 0, height = 0, audioCode = 0;
    if (instance) {
        // Each caps text goes to the debug stream before its code is taken.
        auto codeOf = [](GstCaps *caps, int (*code)(const GstCaps *)) {
            if (!caps)
                return 0;
            gchar *text = gst_caps_to_string(caps);
            qDebug() << text;
            g_free(text);
            int result = code(caps);
            gst_caps_unref(caps);
            return result;
        };
        videoCode = codeOf(instance->getVideoDecodedCaps(), EbsVideoCode);
        audioCode = codeOf(instance->getAudioDecodedCaps(), EbsAudioCode);
        auto clamp = [](int value) { return value < 0 ? 0 : value > 0xffff ? 0xffff : value; };
        width = clamp(instance->getVideoDecodedWidth());
        height = clamp(instance->getVideoDecodedHeight());
    }
    char text[64];
    std::snprintf(text, sizeof(text), "*32_e.DI:%04x_%04x_%04x_0000_%04x_0000_0000_0000_$", videoCode, width, height,
                  audioCode);
    reply(text);
    qDebug() << text;
}

void Uart_AudioLevelEBS()
{
    qDebug() << "AudioLevelEBS\n";
    reply("*07_o.$");
}

void Uart_VersionEBS()
{
    qDebug() << "VERsionEBS\n";
    reply(VersionReply());
}
