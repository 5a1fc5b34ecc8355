<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>AboutPanel</name>
    <message>
        <source>About Keyhaven</source>
        <translation>Über Keyhaven</translation>
    </message>
    <message>
        <source>Your SSH keys, unlocked for the whole session</source>
        <translation>Ihre SSH-Schlüssel, entsperrt für die ganze Sitzung</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Schließen</translation>
    </message>
</context>
<context>
    <name>AddKeyDialog</name>
    <message>
        <source>Add Key</source>
        <translation>Schlüssel hinzufügen</translation>
    </message>
    <message>
        <source>&amp;Private key:</source>
        <translation>&amp;Privater Schlüssel:</translation>
    </message>
    <message>
        <source>C&amp;hoose…</source>
        <translation>Aus&amp;wählen…</translation>
    </message>
    <message>
        <source>Pa&amp;ssphrase:</source>
        <translation>Passph&amp;rase:</translation>
    </message>
    <message>
        <source>Empty for a key without a passphrase</source>
        <translation>Leer für einen Schlüssel ohne Passphrase</translation>
    </message>
    <message>
        <source>The passphrase is checked by loading the key into the agent; then the keyring keeps it, and the key is loaded each time the agent starts.</source>
        <translation>Die Passphrase wird geprüft, indem der Schlüssel in den Agenten geladen wird; danach bewahrt der Schlüsselbund sie auf, und der Schlüssel wird bei jedem Start des Agenten geladen.</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>&amp;Add</source>
        <translation>&amp;Hinzufügen</translation>
    </message>
</context>
<context>
    <name>CommandLine</name>
    <message>
        <source>Limits of %1: %2.
</source>
        <translation>Grenzen von %1: %2.
</translation>
    </message>
    <message>
        <source>The options --confirm, --lifetime and --only-to go with --add-key or --key-policy.</source>
        <translation>Die Optionen --confirm, --lifetime und --only-to gehören zu --add-key oder --key-policy.</translation>
    </message>
    <message>
        <source>The option &apos;--confirm&apos; is given more than once.</source>
        <translation>Die Option &apos;--confirm&apos; ist mehrfach angegeben.</translation>
    </message>
    <message>
        <source>The option &apos;--lifetime&apos; is given more than once.</source>
        <translation>Die Option &apos;--lifetime&apos; ist mehrfach angegeben.</translation>
    </message>
    <message>
        <source>The lifetime &apos;%1&apos; is not a whole number of seconds from 1 to %2.</source>
        <translation>Die Lebensdauer &apos;%1&apos; ist keine ganze Zahl von Sekunden zwischen 1 und %2.</translation>
    </message>
    <message>
        <source>The host &apos;%1&apos; cannot be a destination.</source>
        <translation>Der Host &apos;%1&apos; kann kein Ziel sein.</translation>
    </message>
    <message>
        <source>Usage: keyhaven [--preferences]
       keyhaven --add-key PATH [LIMITS]
       keyhaven --key-policy PATH [LIMITS]
       keyhaven --forget-key PATH
       keyhaven --list-keys
       keyhaven --help | --version
</source>
        <translation>Aufruf: keyhaven [--preferences]
        keyhaven --add-key PFAD [GRENZEN]
        keyhaven --key-policy PFAD [GRENZEN]
        keyhaven --forget-key PFAD
        keyhaven --list-keys
        keyhaven --help | --version
</translation>
    </message>
    <message>
        <source>Unexpected argument &apos;%1&apos;.</source>
        <translation>Unerwartetes Argument „%1“.</translation>
    </message>
    <message>
        <source>The option &apos;--%1&apos; is given more than once.</source>
        <translation>Die Option „--%1“ ist mehr als einmal angegeben.</translation>
    </message>
    <message>
        <source>The options %1 cannot be given together.</source>
        <translation>Die Optionen %1 können nicht zusammen angegeben werden.</translation>
    </message>
    <message>
        <source>Keyhaven is starting its agent. It takes requests again once that is done: try again in a moment.</source>
        <translation>Keyhaven startet gerade seinen Agenten. Danach nimmt es wieder Anfragen an: Versuchen Sie es gleich noch einmal.</translation>
    </message>
    <message>
        <source>Keyhaven is waiting for the keyring, which may be asking you to unlock it. It goes on once that is answered: try again then.</source>
        <translation>Keyhaven wartet auf den Schlüsselbund, der Sie vielleicht bittet, ihn zu entsperren. Sobald das beantwortet ist, macht es weiter: Versuchen Sie es dann noch einmal.</translation>
    </message>
    <message>
        <source>Keyhaven is loading the keys into its agent. It takes requests again once that is done: try again in a moment.</source>
        <translation>Keyhaven lädt gerade die Schlüssel in seinen Agenten. Danach nimmt es wieder Anfragen an: Versuchen Sie es gleich noch einmal.</translation>
    </message>
    <message>
        <source>Keyhaven is showing an alert and waits for your answer. It goes on once that is answered: try again then.</source>
        <translation>Keyhaven zeigt eine Meldung und wartet auf Ihre Antwort. Sobald sie beantwortet ist, macht es weiter: Versuchen Sie es dann noch einmal.</translation>
    </message>
    <message>
        <source>Keyhaven is waiting for the keyring, which may be asking you to unlock it. Your request goes on once that is answered.</source>
        <translation>Keyhaven wartet auf den Schlüsselbund, der Sie vielleicht bittet, ihn zu entsperren. Ihre Anfrage wird fortgesetzt, sobald das beantwortet ist.</translation>
    </message>
    <message>
        <source>Keyhaven has too many requests under way. Try again once they are done.</source>
        <translation>Keyhaven bearbeitet gerade zu viele Anfragen. Versuchen Sie es noch einmal, wenn sie erledigt sind.</translation>
    </message>
    <message>
        <source>Keyhaven is busy. Try again in a moment.</source>
        <translation>Keyhaven ist beschäftigt. Versuchen Sie es gleich noch einmal.</translation>
    </message>
    <message>
        <source>The running Keyhaven does not answer: it may be stopped or hung. Nothing was done.</source>
        <translation>Das laufende Keyhaven antwortet nicht: Es ist vielleicht angehalten oder hängt. Es wurde nichts getan.</translation>
    </message>
    <message>
        <source>The passphrase could not be read: standard input is closed.</source>
        <translation>Die Passphrase konnte nicht gelesen werden: Die Standardeingabe ist geschlossen.</translation>
    </message>
    <message>
        <source>Passphrase for %1 (empty for none): </source>
        <translation>Passphrase für %1 (leer für keine): </translation>
    </message>
    <message>
        <source>The passphrase is longer than %1 bytes.</source>
        <translation>Die Passphrase ist länger als %1 Bytes.</translation>
    </message>
    <message>
        <source>The passphrase was not read: interrupted.</source>
        <translation>Die Passphrase wurde nicht gelesen: unterbrochen.</translation>
    </message>
    <message>
        <source>The passphrase was not read: cancelled.</source>
        <translation>Die Passphrase wurde nicht gelesen: abgebrochen.</translation>
    </message>
    <message>
        <source>The passphrase could not be read: %1</source>
        <translation>Die Passphrase konnte nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>The passphrase could not be handed over.</source>
        <translation>Die Passphrase konnte nicht übergeben werden.</translation>
    </message>
    <message>
        <source>The keyring holds the passphrase of %1, and the agent holds the key.
</source>
        <translation>Der Schlüsselbund enthält die Passphrase für %1, und der Agent hält den Schlüssel.
</translation>
    </message>
    <message>
        <source>The keyring holds the passphrase of %1. Keyhaven runs no agent now: the key is loaded at its next start.
</source>
        <translation>Der Schlüsselbund enthält die Passphrase für %1. Keyhaven hat gerade keinen Agenten: Der Schlüssel wird bei dessen nächstem Start geladen.
</translation>
    </message>
    <message>
        <source>The passphrase is not UTF-8 text.</source>
        <translation>Die Passphrase ist kein UTF-8-Text.</translation>
    </message>
    <message>
        <source>The keyring holds the passphrase of %1; the key is loaded when Keyhaven starts its agent.
</source>
        <translation>Der Schlüsselbund enthält die Passphrase für %1; der Schlüssel wird geladen, wenn Keyhaven seinen Agenten startet.
</translation>
    </message>
    <message>
        <source>Forgot %1.
</source>
        <translation>%1 vergessen.
</translation>
    </message>
    <message>
        <source>No key file was named.</source>
        <translation>Es wurde keine Schlüsseldatei angegeben.</translation>
    </message>
    <message>
        <source>
Keyhaven runs one ssh-agent for the desktop session and loads into it the SSH
keys whose passphrases the keyring holds.

Options:
  --preferences      open the preferences window (of the running Keyhaven,
                     or start one)
  --add-key PATH     store the passphrase of the private key PATH in the
                     keyring, once the key has taken it; it is read from the
                     terminal without echo, or else from the first line of
                     standard input (empty for a key without a passphrase)
  --forget-key PATH  delete the keyring&apos;s passphrase of the key PATH, and
                     remove the key from the agent
  --list-keys        print one line per key, its fields separated by tabs:
                     path, type, bits, comment, fingerprint, stored or
                     not-stored, loaded or not-loaded (&quot;-&quot;: no agent;
                     not-answering: an agent that has been stopped), and
                     the last error met loading it; then its limits: confirm
                     or &quot;-&quot;, the lifetime in seconds or &quot;-&quot;, the hosts
                     it may sign for, separated by commas, or &quot;-&quot;; and its
                     certificate&apos;s validity or &quot;-&quot;
  --key-policy PATH  set the limits of the key PATH to the LIMITS given (none:
                     no limits); the running Keyhaven loads the key again
  -h, --help         print this help and exit
  --version          print the version and exit

LIMITS, each time Keyhaven loads the key (with --add-key or --key-policy):
  --confirm          the agent asks before each use of the key
  --lifetime SECONDS the agent removes the key SECONDS after loading it
  --only-to HOST     the key signs only on the way to HOST, known by its key
                     in known_hosts ([user@]host, or from&gt;to for a hop
                     through a forwarded agent); may be repeated

Qt&apos;s own options (-platform, -display, -session, ...) go to Qt.

The key options act through the running Keyhaven, whose agent gets the key at
once, or on the keyring alone when none runs. Each answers within about two
seconds unless its own work goes on.

Exit status:
  0  done
  1  the key or the passphrase was refused, or the keyring could not be read
  2  wrong usage
  3  the running Keyhaven is busy: it waits for something (the keyring&apos;s unlock,
     an alert&apos;s answer, the end of its start) and goes on once that is answered;
     what it waits for is on standard error
  4  the running Keyhaven does not answer (it is stopped, or hung)

See keyhaven(1).
</source>
        <translation>
Keyhaven betreibt einen ssh-agent für die Desktop-Sitzung und lädt die
SSH-Schlüssel hinein, deren Passphrasen der Schlüsselbund enthält.

Optionen:
  --preferences      das Einstellungsfenster öffnen (des laufenden Keyhaven,
                     oder eines, das dafür startet)
  --add-key PFAD     die Passphrase des privaten Schlüssels PFAD im
                     Schlüsselbund ablegen, sobald der Schlüssel sie angenommen
                     hat; sie wird ohne Echo vom Terminal gelesen, sonst aus
                     der ersten Zeile der Standardeingabe (leer für einen
                     Schlüssel ohne Passphrase)
  --forget-key PFAD  die Passphrase des Schlüssels PFAD aus dem Schlüsselbund
                     löschen und den Schlüssel aus dem Agenten entfernen
  --list-keys        eine Zeile je Schlüssel ausgeben, die Felder durch
                     Tabulatoren getrennt: Pfad, Typ, Bits, Kommentar,
                     Fingerabdruck, stored oder not-stored, loaded oder
                     not-loaded („-“: kein Agent; not-answering: ein Agent,
                     der angehalten wurde) und der letzte Fehler beim Laden;
                     danach seine Grenzen: confirm oder „-“, die
                     Lebensdauer in Sekunden oder „-“, die Rechner, für die er
                     signieren darf, durch Kommas getrennt, oder „-“; und die
                     Gültigkeit seines Zertifikats oder „-“
  --key-policy PFAD  die Grenzen des Schlüssels PFAD auf die angegebenen
                     GRENZEN setzen (keine: keine Grenzen); das laufende
                     Keyhaven lädt den Schlüssel neu
  -h, --help         diese Hilfe ausgeben und beenden
  --version          die Version ausgeben und beenden

GRENZEN, bei jedem Laden des Schlüssels (mit --add-key oder --key-policy):
  --confirm          der Agent fragt vor jeder Verwendung des Schlüssels
  --lifetime SEKUNDEN
                     der Agent entfernt den Schlüssel SEKUNDEN nach dem Laden
  --only-to RECHNER  der Schlüssel signiert nur auf dem Weg zu RECHNER, erkannt
                     an seinem Schlüssel in known_hosts ([Benutzer@]Rechner,
                     oder von&gt;zu für einen Sprung über einen weitergeleiteten
                     Agenten); darf wiederholt werden

Die eigenen Optionen von Qt (-platform, -display, -session, ...) gehen an Qt.

Die Schlüsseloptionen wirken über das laufende Keyhaven, dessen Agent den
Schlüssel sofort erhält, oder allein auf den Schlüsselbund, wenn keines läuft.
Jede antwortet innerhalb von etwa zwei Sekunden, außer ihre eigene Arbeit
läuft noch.

Rückgabewert:
  0  erledigt
  1  der Schlüssel oder die Passphrase wurde abgelehnt, oder der Schlüsselbund
     konnte nicht gelesen werden
  2  falscher Aufruf
  3  das laufende Keyhaven ist beschäftigt: Es wartet auf etwas (das
     Entsperren des Schlüsselbunds, die Antwort auf eine Meldung, das Ende
     seines Starts) und macht weiter, sobald das beantwortet ist; worauf es
     wartet, steht in der Standardfehlerausgabe
  4  das laufende Keyhaven antwortet nicht (es ist angehalten oder hängt)

Siehe keyhaven(1).
</translation>
    </message>
</context>
<context>
    <name>Controller</name>
    <message>
        <source>Problem Initializing ssh-agent</source>
        <translation>Problem beim Starten von ssh-agent</translation>
    </message>
    <message>
        <source>Problem Accessing Keychain</source>
        <translation>Problem beim Zugriff auf den Schlüsselbund</translation>
    </message>
    <message>
        <source>Overwrite</source>
        <translation>Überschreiben</translation>
    </message>
    <message>
        <source>Quit Keyhaven</source>
        <translation>Keyhaven beenden</translation>
    </message>
    <message>
        <source>Configure...</source>
        <translation>Einrichten…</translation>
    </message>
    <message>
        <source>Relaunch Agent</source>
        <translation>Agenten neu starten</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Ignorieren</translation>
    </message>
    <message>
        <source>The specified authorization socket path &quot;%@&quot; already exists. Unless you have started ssh-agent from outside of Keyhaven, this socket is probably left over from a previous session and can be safely overwritten.</source>
        <translation>Der angegebene Socket-Pfad „%@“ existiert bereits. Sofern Sie ssh-agent nicht außerhalb von Keyhaven gestartet haben, ist dieser Socket wahrscheinlich von einer früheren Sitzung übrig und kann gefahrlos überschrieben werden.</translation>
    </message>
</context>
<context>
    <name>KeyEnrollment</name>
    <message>
        <source>No key file was named.</source>
        <translation>Es wurde keine Schlüsseldatei angegeben.</translation>
    </message>
    <message>
        <source>The key path &quot;%1&quot; is not absolute.</source>
        <translation>Der Schlüsselpfad „%1“ ist nicht absolut.</translation>
    </message>
    <message>
        <source>The key path holds a NUL character.</source>
        <translation>Der Schlüsselpfad enthält ein NUL-Zeichen.</translation>
    </message>
    <message>
        <source>Bad passphrase</source>
        <translation>Falsche Passphrase</translation>
    </message>
    <message>
        <source>The passphrase holds a line break or a NUL character.</source>
        <translation>Die Passphrase enthält einen Zeilenumbruch oder ein NUL-Zeichen.</translation>
    </message>
    <message>
        <source>Keyhaven is quitting: the key was not checked.</source>
        <translation>Keyhaven wird beendet: Der Schlüssel wurde nicht geprüft.</translation>
    </message>
    <message>
        <source>The key &quot;%1&quot; could not be removed from the agent:
%2</source>
        <translation>Der Schlüssel „%1“ konnte nicht aus dem Agenten entfernt werden:
%2</translation>
    </message>
    <message>
        <source>The keyring holds no passphrase of &quot;%1&quot;, and the agent does not hold the key.</source>
        <translation>Der Schlüsselbund enthält keine Passphrase für „%1“, und der Agent hält den Schlüssel nicht.</translation>
    </message>
    <message>
        <source>No agent runs.</source>
        <translation>Es läuft kein Agent.</translation>
    </message>
    <message>
        <source>Keyhaven is quitting: the key was not loaded.</source>
        <translation>Keyhaven wird beendet: Der Schlüssel wurde nicht geladen.</translation>
    </message>
    <message>
        <source>Attempt to add key &quot;%1&quot; refused: %2</source>
        <translation>Hinzufügen des Schlüssels „%1“ abgelehnt: %2</translation>
    </message>
</context>
<context>
    <name>KeyInventory</name>
    <message>
        <source>No keyring answers: there is no session bus, or no Secret Service on it.</source>
        <translation>Kein Schlüsselbund antwortet: Es gibt keinen Sitzungsbus oder keinen Secret Service darauf.</translation>
    </message>
    <message>
        <source>A keyring item went away while it was read.</source>
        <translation>Ein Eintrag des Schlüsselbunds verschwand, während er gelesen wurde.</translation>
    </message>
    <message>
        <source>The keyring cannot take this key path.</source>
        <translation>Der Schlüsselbund kann diesen Schlüsselpfad nicht aufnehmen.</translation>
    </message>
    <message>
        <source>Keyhaven is quitting: the keyring was left as it was.</source>
        <translation>Keyhaven wird beendet: Der Schlüsselbund bleibt, wie er war.</translation>
    </message>
    <message>
        <source>The keyring holds no such item.</source>
        <translation>Der Schlüsselbund enthält keinen solchen Eintrag.</translation>
    </message>
    <message>
        <source>The keyring failed: its service reported an error, or did not answer in time.</source>
        <translation>Der Schlüsselbund ist gescheitert: Sein Dienst meldete einen Fehler oder antwortete nicht rechtzeitig.</translation>
    </message>
</context>
<context>
    <name>KeyLimits</name>
    <message>
        <source>asks before each use</source>
        <translation>fragt vor jeder Verwendung</translation>
    </message>
    <message>
        <source>removed %1 seconds after loading</source>
        <translation>%1 Sekunden nach dem Laden entfernt</translation>
    </message>
    <message>
        <source>only for %1</source>
        <translation>nur für %1</translation>
    </message>
    <message>
        <source>none</source>
        <translation>keine</translation>
    </message>
</context>
<context>
    <name>KeyRequests</name>
    <message>
        <source>The destination &quot;%1&quot; cannot be used.</source>
        <translation>Das Ziel „%1“ kann nicht verwendet werden.</translation>
    </message>
    <message>
        <source>The lifetime is out of range.</source>
        <translation>Die Lebensdauer liegt außerhalb des zulässigen Bereichs.</translation>
    </message>
    <message>
        <source>No passphrase came with the request.</source>
        <translation>Mit der Anfrage kam keine Passphrase.</translation>
    </message>
    <message>
        <source>The passphrase did not arrive in time: its pipe was not closed.</source>
        <translation>Die Passphrase kam nicht rechtzeitig an: Ihre Pipe wurde nicht geschlossen.</translation>
    </message>
    <message>
        <source>The passphrase could not be read.</source>
        <translation>Die Passphrase konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>The passphrase is longer than %1 bytes.</source>
        <translation>Die Passphrase ist länger als %1 Bytes.</translation>
    </message>
    <message>
        <source>The passphrase is not UTF-8 text.</source>
        <translation>Die Passphrase ist kein UTF-8-Text.</translation>
    </message>
</context>
<context>
    <name>KeyTools</name>
    <message>
        <source>Unable to run &quot;%1&quot;: %2.</source>
        <translation>„%1“ konnte nicht ausgeführt werden: %2.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; did not finish in time and was stopped.</source>
        <translation>„%1“ wurde nicht rechtzeitig fertig und wurde angehalten.</translation>
    </message>
    <message>
        <source>Keyhaven is quitting.</source>
        <translation>Keyhaven wird beendet.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a regular file.</source>
        <translation>„%1“ ist keine reguläre Datei.</translation>
    </message>
</context>
<context>
    <name>KeychainHandler</name>
    <message>
        <source>Account name was not specified in keychain for ssh-agent.</source>
        <translation>Im Schlüsselbund ist für ssh-agent kein Kontoname angegeben.</translation>
    </message>
    <message>
        <source>No default keychain was found.</source>
        <translation>Es wurde kein Standard-Schlüsselbund gefunden.</translation>
    </message>
    <message>
        <source>The passphrase is missing from the keychain.</source>
        <translation>Die Passphrase fehlt im Schlüsselbund.</translation>
    </message>
    <message>
        <source>Keyhaven was not allowed to access the keychain.</source>
        <translation>Keyhaven durfte nicht auf den Schlüsselbund zugreifen.</translation>
    </message>
    <message>
        <source>Unable to access keychain data (%1).</source>
        <translation>Auf die Daten des Schlüsselbunds kann nicht zugegriffen werden (%1).</translation>
    </message>
    <message>
        <source>Unable to search keychain(s) for ssh-agent keys.</source>
        <translation>Schlüsselbund(e) können nicht nach Schlüsseln für ssh-agent durchsucht werden.</translation>
    </message>
</context>
<context>
    <name>PreferencesWindow</name>
    <message>
        <source>Keyhaven Preferences</source>
        <translation>Keyhaven-Einstellungen</translation>
    </message>
    <message>
        <source>&amp;General</source>
        <translation>Allge&amp;mein</translation>
    </message>
    <message>
        <source>Agent Socket</source>
        <translation>Socket des Agenten</translation>
    </message>
    <message>
        <source>&amp;Let ssh-agent choose the socket path</source>
        <translation>Socket-Pfad von ssh-agent wählen &amp;lassen</translation>
    </message>
    <message>
        <source>&amp;Use this socket path:</source>
        <translation>&amp;Diesen Socket-Pfad verwenden:</translation>
    </message>
    <message>
        <source>Empty: ssh-agent chooses its own path</source>
        <translation>Leer: ssh-agent wählt seinen eigenen Pfad</translation>
    </message>
    <message>
        <source>C&amp;hoose…</source>
        <translation>Aus&amp;wählen…</translation>
    </message>
    <message>
        <source>Environment File</source>
        <translation>Umgebungsdatei</translation>
    </message>
    <message>
        <source>&amp;Write the agent&apos;s variables to a file for login shells:</source>
        <translation>Variablen des Agenten für Login-Shells in eine Datei sch&amp;reiben:</translation>
    </message>
    <message>
        <source>Empty: no file is written</source>
        <translation>Leer: Es wird keine Datei geschrieben</translation>
    </message>
    <message>
        <source>Ch&amp;oose…</source>
        <translation>Ausw&amp;ählen…</translation>
    </message>
    <message>
        <source>Syntax:</source>
        <translation>Syntax:</translation>
    </message>
    <message>
        <source>sh, bash, &amp;zsh</source>
        <translation>sh, bash, &amp;zsh</translation>
    </message>
    <message>
        <source>csh, &amp;tcsh</source>
        <translation>csh, &amp;tcsh</translation>
    </message>
    <message>
        <source>&amp;Make this the agent of every program in the session</source>
        <translation>Diesen Agenten für &amp;jedes Programm der Sitzung verwenden</translation>
    </message>
    <message>
        <source>Programs that the session starts from now on (from the menu, the session bus or the systemd user manager) use this agent</source>
        <translation>Programme, die die Sitzung ab jetzt startet (aus dem Menü, über den Sitzungsbus oder den systemd-Benutzerdienst), verwenden diesen Agenten</translation>
    </message>
    <message>
        <source>Start Keyhaven when I log &amp;in</source>
        <translation>Keyhaven beim A&amp;nmelden starten</translation>
    </message>
    <message>
        <source>&amp;Keys</source>
        <translation>Schl&amp;üssel</translation>
    </message>
    <message>
        <source>The keys whose passphrase the keyring holds are loaded into the agent each time it starts.</source>
        <translation>Die Schlüssel, deren Passphrase der Schlüsselbund enthält, werden bei jedem Start des Agenten geladen.</translation>
    </message>
    <message>
        <source>Keys</source>
        <translation>Schlüssel</translation>
    </message>
    <message>
        <source>Key</source>
        <translation>Schlüssel</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Comment</source>
        <translation>Kommentar</translation>
    </message>
    <message>
        <source>Passphrase</source>
        <translation>Passphrase</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>Agent</translation>
    </message>
    <message>
        <source>Last Error</source>
        <translation>Letzter Fehler</translation>
    </message>
    <message>
        <source>Fingerprint</source>
        <translation>Fingerabdruck</translation>
    </message>
    <message>
        <source>A&amp;dd Key…</source>
        <translation>Schlüssel &amp;hinzufügen…</translation>
    </message>
    <message>
        <source>&amp;Forget</source>
        <translation>&amp;Vergessen</translation>
    </message>
    <message>
        <source>R&amp;efresh</source>
        <translation>Akt&amp;ualisieren</translation>
    </message>
    <message>
        <source>&amp;About Keyhaven</source>
        <translation>Über &amp;Keyhaven</translation>
    </message>
    <message>
        <source>&amp;Restart or Quit…</source>
        <translation>Neu starten oder b&amp;eenden…</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Speichern</translation>
    </message>
    <message>
        <source>Remo&amp;ve keys from the agent while the screen is locked</source>
        <translation>Schlüssel &amp;bei gesperrtem Bildschirm aus dem Agenten entfernen</translation>
    </message>
    <message>
        <source>Every key leaves the agent when the screen locks or the computer sleeps, also keys added with ssh-add; the keyring&apos;s keys come back when the screen is unlocked</source>
        <translation>Jeder Schlüssel verlässt den Agenten, wenn der Bildschirm gesperrt wird oder der Rechner in den Ruhezustand geht, auch mit ssh-add hinzugefügte; die Schlüssel des Schlüsselbunds kommen beim Entsperren zurück</translation>
    </message>
    <message>
        <source>While the screen is locked the agent holds no keys, not even those added with ssh-add; only the keyring&apos;s keys come back when it is unlocked.</source>
        <translation>Solange der Bildschirm gesperrt ist, hält der Agent keine Schlüssel, auch keine mit ssh-add hinzugefügten; nur die Schlüssel des Schlüsselbunds kommen beim Entsperren zurück.</translation>
    </message>
    <message>
        <source>Limits</source>
        <translation>Grenzen</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Zertifikat</translation>
    </message>
    <message>
        <source>&amp;Policy…</source>
        <translation>Richtl&amp;inie…</translation>
    </message>
    <message>
        <source>Limits of the selected key: ask before each use, a lifetime, the hosts it may be used for</source>
        <translation>Grenzen des gewählten Schlüssels: Nachfrage vor jeder Verwendung, eine Lebensdauer, die Hosts, für die er verwendet werden darf</translation>
    </message>
</context>
<context>
    <name>RunningInstance</name>
    <message>
        <source>The running Keyhaven ended before it answered.</source>
        <translation>Das laufende Keyhaven wurde beendet, bevor es antwortete.</translation>
    </message>
    <message>
        <source>The running Keyhaven did not take the request: %1</source>
        <translation>Das laufende Keyhaven hat die Anfrage nicht angenommen: %1</translation>
    </message>
    <message>
        <source>No Keyhaven runs now.</source>
        <translation>Gerade läuft kein Keyhaven.</translation>
    </message>
</context>
<context>
    <name>SSHAgent</name>
    <message>
        <source>Unable to run &quot;%1&quot;: %2.</source>
        <translation>„%1“ konnte nicht ausgeführt werden: %2.</translation>
    </message>
    <message>
        <source>Attempt to launch &quot;%1&quot; failed: it did not finish within %2 and was stopped.</source>
        <translation>Der Start von „%1“ ist fehlgeschlagen: Er wurde nicht innerhalb von %2 fertig und wurde angehalten.</translation>
    </message>
    <message>
        <source>Attempt to launch &quot;%1&quot; failed with exit code %2:
%3</source>
        <translation>Der Start von „%1“ ist mit dem Exit-Code %2 fehlgeschlagen:
%3</translation>
    </message>
    <message>
        <source>Unexpected output &quot;%1&quot; from command &quot;%2&quot;.</source>
        <translation>Unerwartete Ausgabe „%1“ des Befehls „%2“.</translation>
    </message>
    <message>
        <source>Unable to terminate ssh-agent process with ID %1 (%2: %3).</source>
        <translation>Der ssh-agent-Prozess mit der ID %1 kann nicht beendet werden (%2: %3).</translation>
    </message>
    <message>
        <source>ssh-agent process with ID %1 did not end within %2 of the termination signal and was killed.</source>
        <translation>Der ssh-agent-Prozess mit der ID %1 endete nicht innerhalb von %2 nach dem Beendigungssignal und wurde abgebrochen.</translation>
    </message>
    <message>
        <source>ssh-agent process with ID %1 did not end within %2 of the termination signal, nor when it was killed.</source>
        <translation>Der ssh-agent-Prozess mit der ID %1 endete weder innerhalb von %2 nach dem Beendigungssignal noch nach dem Abbruch.</translation>
    </message>
    <message>
        <source>%1 milliseconds</source>
        <translation>%1 Millisekunden</translation>
    </message>
    <message>
        <source>1 second</source>
        <translation>1 Sekunde</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <translation>%1 Sekunden</translation>
    </message>
    <message>
        <source>
(%1 more characters not shown)</source>
        <translation>
(%1 weitere Zeichen nicht angezeigt)</translation>
    </message>
    <message>
        <source>Incorrect passphrase for key. Check password entered in Keychain.</source>
        <translation>Falsche Passphrase für den Schlüssel. Prüfen Sie das im Schlüsselbund eingetragene Passwort.</translation>
    </message>
    <message>
        <source>Attempt to add key &quot;%1&quot; refused: it is not a regular file.</source>
        <translation>Hinzufügen des Schlüssels „%1“ abgelehnt: Er ist keine normale Datei.</translation>
    </message>
    <message>
        <source>Attempt to add key &quot;%1&quot; using ssh-add failed: it did not finish within %2 and was stopped.</source>
        <translation>Hinzufügen des Schlüssels „%1“ mit ssh-add fehlgeschlagen: ssh-add wurde nicht innerhalb von %2 fertig und wurde angehalten.</translation>
    </message>
    <message>
        <source>Attempt to add key &quot;%1&quot; using ssh-add failed with exit code %2:
%3</source>
        <translation>Hinzufügen des Schlüssels „%1“ mit ssh-add ist mit dem Exit-Code %2 fehlgeschlagen:
%3</translation>
    </message>
</context>
<context>
    <name>ScriptingObject</name>
    <message>
        <source>Keyhaven cannot take the request now.</source>
        <translation>Keyhaven kann die Anfrage gerade nicht annehmen.</translation>
    </message>
    <message>
        <source>This Keyhaven does not add keys.</source>
        <translation>Dieses Keyhaven fügt keine Schlüssel hinzu.</translation>
    </message>
    <message>
        <source>This Keyhaven does not forget keys.</source>
        <translation>Dieses Keyhaven vergisst keine Schlüssel.</translation>
    </message>
    <message>
        <source>This Keyhaven does not list keys.</source>
        <translation>Dieses Keyhaven listet keine Schlüssel auf.</translation>
    </message>
    <message>
        <source>This Keyhaven does not set key limits.</source>
        <translation>Dieses Keyhaven setzt keine Schlüsselgrenzen.</translation>
    </message>
    <message>
        <source>Keyhaven takes requests from its own user only.</source>
        <translation>Keyhaven nimmt nur Anfragen seines eigenen Benutzers an.</translation>
    </message>
</context>
<context>
    <name>keyhaven::app::AgentWatch</name>
    <message>
        <source>ssh-agent (process %1) ended unexpectedly, less than a minute after Keyhaven had started it again. Keyhaven does not start it once more: no agent runs now, and your keys are not loaded.</source>
        <translation>ssh-agent (Prozess %1) endete unerwartet, weniger als eine Minute nachdem Keyhaven ihn erneut gestartet hatte. Keyhaven startet ihn nicht noch einmal: Es läuft jetzt kein Agent, und Ihre Schlüssel sind nicht geladen.</translation>
    </message>
    <message>
        <source>ssh-agent (process %1) ended unexpectedly, and starting it again failed:
%2</source>
        <translation>ssh-agent (Prozess %1) endete unerwartet, und der erneute Start schlug fehl:
%2</translation>
    </message>
</context>
<context>
    <name>keyhaven::askpass::AskPassDialog</name>
    <message>
        <source>Confirm Use of SSH Key</source>
        <translation>Verwendung des SSH-Schlüssels bestätigen</translation>
    </message>
    <message>
        <source>A program asks the SSH agent to use the key “%1”.</source>
        <translation>Ein Programm bittet den SSH-Agenten, den Schlüssel „%1“ zu verwenden.</translation>
    </message>
    <message>
        <source>Fingerprint: %1</source>
        <translation>Fingerabdruck: %1</translation>
    </message>
    <message>
        <source>&amp;Allow</source>
        <translation>&amp;Erlauben</translation>
    </message>
    <message>
        <source>&amp;Deny</source>
        <translation>&amp;Ablehnen</translation>
    </message>
    <message>
        <source>Denied in 1 second unless you allow it.</source>
        <translation>Wird in 1 Sekunde abgelehnt, wenn Sie es nicht erlauben.</translation>
    </message>
    <message>
        <source>Denied in %1 seconds unless you allow it.</source>
        <translation>Wird in %1 Sekunden abgelehnt, wenn Sie es nicht erlauben.</translation>
    </message>
</context>
<context>
    <name>keyhaven::askpass::PresenceNotice</name>
    <message>
        <source>Touch Your Security Key</source>
        <translation>Berühren Sie Ihren Sicherheitsschlüssel</translation>
    </message>
    <message>
        <source>Touch the key to let the SSH agent use it.</source>
        <translation>Berühren Sie den Schlüssel, damit der SSH-Agent ihn verwenden kann.</translation>
    </message>
</context>
<context>
    <name>keyhaven::prefs::AddKeyDialog</name>
    <message>
        <source>Checking the passphrase…</source>
        <translation>Die Passphrase wird geprüft…</translation>
    </message>
    <message>
        <source>Choose a Private Key</source>
        <translation>Privaten Schlüssel auswählen</translation>
    </message>
</context>
<context>
    <name>keyhaven::prefs::KeyPolicyDialog</name>
    <message>
        <source>Key Policy</source>
        <translation>Schlüsselrichtlinie</translation>
    </message>
    <message>
        <source>Limits of “%1”, each time Keyhaven loads it into the agent:</source>
        <translation>Grenzen für „%1“, jedes Mal, wenn Keyhaven ihn in den Agenten lädt:</translation>
    </message>
    <message>
        <source>&amp;Ask before each use</source>
        <translation>Vor jeder &amp;Verwendung fragen</translation>
    </message>
    <message>
        <source>The agent shows a question before each use of the key; it is denied unless you allow it.</source>
        <translation>Der Agent fragt vor jeder Verwendung des Schlüssels; ohne Ihre Erlaubnis wird sie abgelehnt.</translation>
    </message>
    <message>
        <source>&amp;Remove from the agent after</source>
        <translation>Aus dem Agenten &amp;entfernen nach</translation>
    </message>
    <message>
        <source> seconds</source>
        <translation> Sekunden</translation>
    </message>
    <message>
        <source>&amp;Use only for these hosts:</source>
        <translation>&amp;Nur für diese Hosts verwenden:</translation>
    </message>
    <message>
        <source>host.example.org user@other.example.org</source>
        <translation>host.example.org benutzer@anderer.example.org</translation>
    </message>
    <message>
        <source>The key then signs only on the way to these hosts, each known by its key in known_hosts, also through a forwarded agent, where each hop must be listed as from&gt;to.</source>
        <translation>Der Schlüssel signiert dann nur auf dem Weg zu diesen Hosts, jeder an seinem Schlüssel in known_hosts erkannt, auch über einen weitergeleiteten Agenten, wobei jeder Schritt als Quelle&gt;Ziel aufgeführt sein muss.</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Speichern</translation>
    </message>
    <message>
        <source>Name at least one host, or let the key be used for any.</source>
        <translation>Nennen Sie mindestens einen Host, oder lassen Sie den Schlüssel für jeden zu.</translation>
    </message>
    <message>
        <source>“%1” cannot be a host.</source>
        <translation>„%1“ kann kein Host sein.</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>keyhaven::prefs::KeysPane</name>
    <message>
        <source>Stored</source>
        <translation>Gespeichert</translation>
    </message>
    <message>
        <source>Not stored</source>
        <translation>Nicht gespeichert</translation>
    </message>
    <message>
        <source>Select the key and press Add Key… (or double-click it) to store its passphrase in the keyring</source>
        <translation>Wählen Sie den Schlüssel aus und drücken Sie „Schlüssel hinzufügen…“ (oder doppelklicken Sie ihn), um seine Passphrase im Schlüsselbund zu speichern</translation>
    </message>
    <message>
        <source>Loaded</source>
        <translation>Geladen</translation>
    </message>
    <message>
        <source>Not loaded</source>
        <translation>Nicht geladen</translation>
    </message>
    <message>
        <source>Reading the keys…</source>
        <translation>Die Schlüssel werden gelesen…</translation>
    </message>
    <message>
        <source>No agent runs: a key added now is checked with an agent of its own, and loaded when the agent starts.</source>
        <translation>Es läuft kein Agent: Ein jetzt hinzugefügter Schlüssel wird mit einem eigenen Agenten geprüft und beim Start des Agenten geladen.</translation>
    </message>
    <message>
        <source>Forget Key</source>
        <translation>Schlüssel vergessen</translation>
    </message>
    <message>
        <source>Delete the passphrase of &quot;%1&quot; from the keyring, and remove the key from the agent? It is then no longer loaded when the agent starts.</source>
        <translation>Die Passphrase von „%1“ aus dem Schlüsselbund löschen und den Schlüssel aus dem Agenten entfernen? Er wird dann beim Start des Agenten nicht mehr geladen.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Forget</source>
        <translation>Vergessen</translation>
    </message>
    <message>
        <source>Forgetting &quot;%1&quot;…</source>
        <translation>„%1“ wird vergessen…</translation>
    </message>
    <message>
        <source>No passphrase is stored yet, so the agent loads none of these keys: select a key and press Add Key… to store its passphrase in the keyring.</source>
        <translation>Es ist noch keine Passphrase gespeichert, daher lädt der Agent keinen dieser Schlüssel: Wählen Sie einen Schlüssel aus und drücken Sie „Schlüssel hinzufügen…“, um seine Passphrase im Schlüsselbund zu speichern.</translation>
    </message>
    <message>
        <source>Valid %1</source>
        <translation>Gültig %1</translation>
    </message>
    <message>
        <source>Loading “%1” with its new limits…</source>
        <translation>„%1“ wird mit seinen neuen Grenzen geladen…</translation>
    </message>
    <message>
        <source>Agent not answering</source>
        <translation>Agent antwortet nicht</translation>
    </message>
    <message>
        <source>The agent runs but answers nobody: it has been stopped. Relaunch it, or let it go on (SIGCONT).</source>
        <translation>Der Agent läuft, antwortet aber niemandem: Er wurde angehalten. Starten Sie ihn neu, oder lassen Sie ihn weiterlaufen (SIGCONT).</translation>
    </message>
</context>
<context>
    <name>keyhaven::prefs::PrefController</name>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source> (v%1)</source>
        <translation> (v%1)</translation>
    </message>
    <message>
        <source>Unknown Copyright</source>
        <translation>Unbekanntes Copyright</translation>
    </message>
    <message>
        <source>Choose Path</source>
        <translation>Pfad auswählen</translation>
    </message>
    <message>
        <source>Restart SSH Agent</source>
        <translation>SSH-Agenten neu starten</translation>
    </message>
    <message>
        <source>Restart ssh-agent and reload SSH identities from the Keychain?</source>
        <translation>ssh-agent neu starten und die SSH-Identitäten erneut aus dem Schlüsselbund laden?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Quit Keyhaven</source>
        <translation>Keyhaven beenden</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
</context>
</TS>
