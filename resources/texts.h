/* The program's own texts, written once: the resource script builds its string table, menu and
   dialogs from these, and the portable code shows the same texts. UTF-8; plain C so that the
   resource compiler's preprocessor reads it too. */
#ifndef KELVANE_RESOURCES_TEXTS_H
#define KELVANE_RESOURCES_TEXTS_H

#include "kelvane_version.h"

/* String table */
#define IDS_PRODUCT 1
#define IDS_ABOUT 2
#define TEXT_PRODUCT "VIZ Eravov3 / OR3 Ezodire-Zidodivere"
#define TEXT_ABOUT                                                                                 \
    "Kelvane " KELVANE_VERSION "\n\nLiest die Messwerte des Drehstrom-Energieanalysators über "   \
    "die serielle Schnittstelle und zeigt sie als Tabelle."

/* Labels of the quantities: string 16 + quantity. */
#define IDS_QUANTITY_BASE 16
#define TEXT_Q1 "Frequenz [Hz]"
#define TEXT_Q2 "Strom [A]"
#define TEXT_Q3 "Spannung [V]"
#define TEXT_Q4 "Wirkleistung [W]"
#define TEXT_Q5 "Scheinleistung [VA]"
#define TEXT_Q6 "Blindleistung [var]"
#define TEXT_Q7 "Oberwellengehalt [%]"
#define TEXT_Q8 "Leistungsfaktor (cos φ)"
#define TEXT_Q9 "tan φ"
#define TEXT_Q10 "Wirkarbeit [kWh]"
#define TEXT_Q11 "Scheinarbeit [kVAh]"
#define TEXT_Q12 "Rückarbeit [kvarh]"

/* Menu 1: popups and items; a tab separates the shortcut text. */
#define TEXT_MENU_FILE "&Datei"
#define TEXT_MENU_LOG "&Loggen"
#define TEXT_MENU_LOG_FILE "Logdatei &festlegen"
#define TEXT_MENU_EXIT "&Beenden"
#define TEXT_MENU_EDIT "&Bearbeiten"
#define TEXT_MENU_READOUT "Einlesen &starten\tF5"
#define TEXT_MENU_SETTINGS "&Einstellungen"
#define TEXT_MENU_PORT "&Schnittstelle…"
#define TEXT_MENU_SELECTION "&Datenauswahl…\tStrg+A"
#define TEXT_MENU_EXTRA_INFO "&Zusatzinfos…\tF6"
#define TEXT_MENU_HELP "&Hilfe"
#define TEXT_MENU_HELP_INDEX "&Index"
#define TEXT_MENU_ABOUT "&Über…"

/* Registry */
#define REG_MAKER_KEY "Software\\tmb"
#define REG_MAKER_NAME "Tessmorbridge"
#define REG_PROGRAM_KEY "Software\\tmb\\Kelvane"
#define REG_CONFIG_FORMAT "Config%d"

/* Window */
#define WINDOW_CLASS_NAME "KELVANE"
#define TITLE_ELAPSED_FORMAT "%u ms"

/* Selection dialog estimate */
#define TEXT_ESTIMATE_FORMAT                                                                       \
    "Anzahl Messwerte: %d\r\nAnfragen: %u, Records: %u\r\nGeschätzte Transferzeit: %u ms"

/* Dialog texts: "Schnittstelle" (64) and "Datenauswahl" (96). A "\n" in a check box label is a
   line break inside the label. */
#define TEXT_PORT_DIALOG_CAPTION "Schnittstelle"
#define TEXT_PORT_PARAMETERS "&Parameter..."
#define TEXT_OFFSCREEN_DRAWING "Tabelle &flimmerfrei zeichnen"
#define TEXT_BUTTON_OK "OK"
#define TEXT_BUTTON_CANCEL "Abbrechen"

#define TEXT_SELECTION_DIALOG_CAPTION "Datenauswahl"
#define TEXT_GROUP_CHANNELS "Kanäle (Tabellenspalten)"
#define TEXT_GROUP_EXTRA_CHANNELS "Extra-Kanäle (Spalten)"
#define TEXT_GROUP_QUANTITIES "Messgrößen"
#define TEXT_GROUP_ACCUMULATED "Akkumulierte Größen"
#define TEXT_GROUP_TARIFF "T&arifperioden"
#define TEXT_BOX_PHASE1 "Phase &1"
#define TEXT_BOX_PHASE2 "Phase &2"
#define TEXT_BOX_PHASE3 "Phase &3"
#define TEXT_BOX_SUM "Summ&e"
#define TEXT_BOX_NEUTRAL "&Neutralleiter\n(nur Strom)"
#define TEXT_BOX_LINE_VOLTAGES "&Verkettete Größen\n(nur Spannung)"
#define TEXT_BOX_FREQUENCY "Frequenz &f"
#define TEXT_BOX_CURRENT "Strom &I"
#define TEXT_BOX_VOLTAGE "Spannung &U"
#define TEXT_BOX_ACTIVE_POWER "Wirkleistung &P"
#define TEXT_BOX_APPARENT_POWER "Scheinleistung &S"
#define TEXT_BOX_REACTIVE_POWER "Blindleistung &Q"
#define TEXT_BOX_DISTORTION "&Klirrfaktor"
#define TEXT_BOX_POWER_FACTOR "Leistungsfaktor &cos phi"
#define TEXT_BOX_TAN_PHI "&tan phi (nur Mittelwert)"
#define TEXT_BOX_ACTIVE_ENERGY "Wirkarbeit &W"
#define TEXT_BOX_REACTIVE_ENERGY "&Blindarbeit"
#define TEXT_BOX_AUX "Au&x-Kanal"
#define TEXT_BOX_INSTANTANEOUS "M&omentanwerte"
#define TEXT_BOX_MEAN "&Mittelwerte"
#define TEXT_BOX_PEAK "Spit&zenwerte"
#define TEXT_PRESET_ALL "alles"
#define TEXT_PRESET_NONE "nichts"

#endif
