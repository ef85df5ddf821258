/* Resource and command numbers shared by the resource script and the Windows code. */
#ifndef KELVANE_RESOURCES_RESOURCE_IDS_H
#define KELVANE_RESOURCES_RESOURCE_IDS_H

#define IDR_MAIN_MENU 1
#define IDR_ACCELERATORS 1
#define IDI_PROGRAM 1

/* Menu commands */
#define CMD_LOG 3
#define CMD_LOG_FILE 4
#define CMD_EXIT 9
#define CMD_READOUT 16
#define CMD_PORT_DIALOG 64
#define CMD_EXTRA_INFO 80
#define CMD_HELP_INDEX 91
#define CMD_SELECTION_DIALOG 96
#define CMD_ABOUT 99

/* Dialog "Schnittstelle" */
#define IDD_PORT 64
#define IDC_PORT_LIST 101
#define IDC_PORT_PARAMETERS 102
#define IDC_DISPLAY_OPTION_FIRST 110 /* check boxes 110.. for DisplayOptions bits 0.. */
#define IDC_DISPLAY_OPTION_LAST 114

/* Dialog "Datenauswahl": check box of selection bit b is 16 + b */
#define IDD_SELECTION 96
#define IDC_SELECTION_BOX_FIRST 16
#define IDC_SELECTION_BOX_LAST 43
#define IDC_TARIFF_EDIT 44
#define IDC_ESTIMATE 48
#define IDC_PRESET_NONE 64
#define IDC_PRESET_ALL 65

/* Private message of the main window: open the COM port once the message loop runs. */
#define WM_OPEN_PORT (WM_USER + 100)

#endif
