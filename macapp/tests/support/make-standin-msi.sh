#!/usr/bin/env bash
# Writes the source of a stand-in MSI package that installs one file into
# Program Files (x86) and builds it with wixl (WIXL, else wixl on PATH). The
# tests' packages differ only in what the options below say.
#
# Usage: make-standin-msi.sh OUTPUT.msi PAYLOAD --product NAME --upgrade-code GUID
#          --folder NAME [--folder NAME...]   nested folders under Program Files
#          [--version 1.0.0] [--manufacturer "Lockin Pty Ltd"] [--component-guid GUID]
#          [--service NAME --service-display TEXT]   registers PAYLOAD as a service
#          [--run-after-install]                      runs PAYLOAD once installed
set -euo pipefail

output=${1:?usage: make-standin-msi.sh OUTPUT.msi PAYLOAD options...}
payload=${2:?usage: make-standin-msi.sh OUTPUT.msi PAYLOAD options...}
shift 2
product="" upgrade="" version=1.0.0 manufacturer="Lockin Pty Ltd" guid="*" service="" display="" run=0
folders=()
while [ "$#" -gt 0 ]; do
  case $1 in
    --product) product=$2; shift 2 ;;
    --upgrade-code) upgrade=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --manufacturer) manufacturer=$2; shift 2 ;;
    --component-guid) guid=$2; shift 2 ;;
    --folder) folders+=("$2"); shift 2 ;;
    --service) service=$2; shift 2 ;;
    --service-display) display=$2; shift 2 ;;
    --run-after-install) run=1; shift ;;
    *) echo "make-standin-msi.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$product" ] && [ -n "$upgrade" ] && [ "${#folders[@]}" -gt 0 ] || {
  echo "make-standin-msi.sh: --product, --upgrade-code and --folder are required" >&2; exit 2; }

output_dir=$(cd "$(dirname "$output")" && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# wixl takes sources relative to its working folder.
name=$(basename "$payload")
cp "$payload" "$work/$name"

open="" close=""
for i in "${!folders[@]}"; do
  open+="<Directory Id=\"D$i\" Name=\"${folders[$i]}\">"
  close+="</Directory>"
done
extra="" actions=""
if [ -n "$service" ]; then
  extra="<ServiceInstall Id=\"Service\" Name=\"$service\" DisplayName=\"${display:-$service}\" Type=\"ownProcess\" Start=\"demand\" ErrorControl=\"normal\"/>"
fi
if [ "$run" = 1 ]; then
  actions='<CustomAction Id="RunPayload" FileKey="PayloadFile" ExeCommand="" Execute="deferred" Return="ignore" Impersonate="no"/>
    <InstallExecuteSequence><Custom Action="RunPayload" After="InstallFiles">NOT Installed</Custom></InstallExecuteSequence>'
fi
cat > "$work/package.wxs" <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="$product" Language="1033" Version="$version" Manufacturer="$manufacturer"
           UpgradeCode="$upgrade">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">$open
        <Component Id="Payload" Guid="$guid">
          <File Id="PayloadFile" Name="$name" Source="$name" KeyPath="yes"/>
          $extra
        </Component>$close
      </Directory>
    </Directory>
    $actions
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
WXS
(cd "$work" && "${WIXL:-wixl}" -o "$output_dir/$(basename "$output")" package.wxs)
