/* The program's own texts, written once: the resource script builds its string table, menu and
   dialogs from these, and the portable code shows the same texts. UTF-8; plain C so that the
   resource compiler's preprocessor reads it too. */
#ifndef KELVANE_RESOURCES_TEXTS_H
#define KELVANE_RESOURCES_TEXTS_H

#define KELVANE_VERSION "1.0.0"

/* String table */
#define IDS_PRODUCT 1
#define IDS_ABOUT 2
#define TEXT_PRODUCT "VIZ Eravov3 / OR3 Ezodire-Zidodivere"
#define TEXT_ABOUT                                                                                \
    "Kelvane " KELVANE_VERSION "\n\nLiest die Messwerte des Drehstrom-Energieanalysators über " \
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

/* Registry */
#define REG_MAKER_KEY "Software\\tmb"
#define REG_MAKER_NAME "Tessmorbridge"
#define REG_PROGRAM_KEY "Software\\tmb\\Kelvane"
#define REG_CONFIG_FORMAT "Config%d"

/* Window */
#define WINDOW_CLASS_NAME "KELVANE"
#define TITLE_ELAPSED_FORMAT "%u ms"

/* Selection dialog estimate */
#define TEXT_ESTIMATE_FORMAT                                                                      \
    "Anzahl Messwerte: %d\r\nAnfragen: %u, Records: %u\r\nGeschätzte Transferzeit: %u ms"

#endif
