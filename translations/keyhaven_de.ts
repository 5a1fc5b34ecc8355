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
        <source>Keyhaven is quitting: the keyring was left as it was.</source>
        <translation>Keyhaven wird beendet: Der Schlüsselbund bleibt, wie er war.</translation>
    </message>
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
</context>
<context>
    <name>KeyInventory</name>
    <message>
        <source>The keyring was not read.</source>
        <translation>Der Schlüsselbund wurde nicht gelesen.</translation>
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
